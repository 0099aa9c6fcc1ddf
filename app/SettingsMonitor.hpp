#pragma once

#include <QFileSystemWatcher>
#include <QObject>

#include <functional>
#include <map>
#include <optional>
#include <string>

// Tells the interface when one of the interface settings changed in the settings file (the settings
// overlay, another process or a hand edit): the folder of the file is watched, and after each change the
// watched keys are read again and compared with the values last seen (any stored kind: a text, a number, a
// switch). Main thread.
namespace tessaril {

class SettingsMonitor : public QObject {
    Q_OBJECT
public:
    using Changed = std::function<void(const std::string& key, const std::optional<std::string>& value)>;
    // Watches the keys of the standard settings store; `changed` runs once per changed key, with the new value
    // when it is a text (none for other kinds or a removed key).
    SettingsMonitor(std::vector<std::string> keys, Changed changed, QObject* parent = nullptr);
    // Reads the keys again now (also what the watcher calls).
    void check();

private:
    QFileSystemWatcher watcher_;
    std::map<std::string, std::optional<std::string>> values_;
    Changed changed_;
};

}  // namespace tessaril
