#include "platform/LoginItem.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/AtomicFile.hpp"
#include "platform/Paths.hpp"

namespace tessaril::platform {

namespace fs = std::filesystem;

namespace {

// The characters that make an Exec argument need quotes.
constexpr std::string_view reservedCharacters = " \t\n\"'\\><~|&;$*?#()`";

// The general string escapes of a desktop-entry value.
std::string escapeString(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescapeString(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:
            out += '\\';
            out += text[i];
        }
    }
    return out;
}

fs::path thisExecutable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

}  // namespace

LoginItem::LoginItem(fs::path executable, fs::path autostartFolder)
    : executable_(std::move(executable)), entry_(std::move(autostartFolder) / fileName) {}

LoginItem LoginItem::forThisApplication() { return LoginItem(thisExecutable(), configHome() / "autostart"); }

std::string LoginItem::quoteExecArgument(std::string_view argument) {
    std::string out;
    if (argument.find_first_of(reservedCharacters) == std::string_view::npos && !argument.empty()) {
        out = std::string(argument);
    } else {
        out = "\"";
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    // A literal percent sign is "%%" (a single one starts a field code).
    std::string withPercents;
    for (char c : out) {
        withPercents += c;
        if (c == '%') withPercents += '%';
    }
    return withPercents;
}

std::vector<std::string> LoginItem::parseExec(std::string_view value) {
    const std::string text = unescapeString(value);
    std::vector<std::string> arguments;
    std::string current;
    bool inQuotes = false;
    bool hasArgument = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inQuotes) {
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            else if (c == '"') inQuotes = false;
            else current += c;
        } else if (c == '"') {
            inQuotes = true;
            hasArgument = true;
        } else if (c == ' ' || c == '\t') {
            if (hasArgument) arguments.push_back(current);
            current.clear();
            hasArgument = false;
        } else {
            current += c;
            hasArgument = true;
        }
    }
    if (hasArgument) arguments.push_back(current);
    for (auto& argument : arguments) {
        std::string plain;
        for (std::size_t i = 0; i < argument.size(); ++i) {
            plain += argument[i];
            if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') ++i;
        }
        argument = plain;
    }
    return arguments;
}

std::string LoginItem::desktopEntry() const {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Tessaril\n"
        << "Exec=" << escapeString(quoteExecArgument(executable_.string())) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

bool LoginItem::isEnabled() const {
    std::ifstream input(entry_);
    if (!input) return false;
    std::string line;
    bool inEntryGroup = false;
    std::optional<std::string> exec;
    bool hidden = false;
    while (std::getline(input, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inEntryGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntryGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        auto value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        if (key == "Exec") exec = value;
        if (key == "Hidden") hidden = value == "true";
    }
    if (!exec || hidden) return false;
    const auto arguments = parseExec(*exec);
    return !arguments.empty() && arguments.front() == executable_.string();
}

void LoginItem::registerItem() const {
    fs::create_directories(entry_.parent_path());
    writeFileAtomically(entry_, desktopEntry(), 0644);
}

void LoginItem::unregisterItem() const {
    std::error_code error;
    fs::remove(entry_, error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("remove", entry_, error);
}

}  // namespace tessaril::platform
