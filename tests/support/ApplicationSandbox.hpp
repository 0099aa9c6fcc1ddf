#pragma once

// The desktop applications GIO sees in a test binary. GLib reads the XDG data and config folders once per
// process and keeps them, so a test that points XDG_DATA_HOME at its own temporary folder after another test
// has asked GIO is never seen. A binary that links this file instead gets one private sandbox, made before
// main and before anything asks GLib: GLib's view of the folders is fixed on it (the process environment is
// left as it was, so each test still gets its own vault folders), the system's MIME database stays readable
// and no system-wide application is listed. Each test puts the applications it needs into it. Main thread.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tessaril::test {

class ApplicationSandbox {
public:
    struct Application {
        std::string id;     // the desktop file's name, "tessaril-viewer.desktop"
        std::string name;
        std::string exec;   // the command line, "true %f"
        std::string types;  // "text/plain;application/pdf;"
        std::string icon;   // none when empty
    };
    using Default = std::pair<std::string, std::string>;  // content type, desktop id

    // The sandbox of this process.
    static ApplicationSandbox& shared();

    // Replaces the registered applications with `applications`, indexed as package installs do, with the
    // `defaults` in the user's mimeapps.list, and waits until GIO lists exactly them for each of their types.
    // False (after a few seconds) when GIO never does.
    bool replace(const std::vector<Application>& applications, const std::vector<Default>& defaults = {});

    // The folder the desktop entries are in.
    std::filesystem::path applications() const { return root_ / "data" / "applications"; }

    ApplicationSandbox(const ApplicationSandbox&) = delete;
    ApplicationSandbox& operator=(const ApplicationSandbox&) = delete;

private:
    ApplicationSandbox();
    ~ApplicationSandbox();
    std::filesystem::path root_;
};

}  // namespace tessaril::test
