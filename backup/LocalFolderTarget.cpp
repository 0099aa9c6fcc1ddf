/*
 * Turns a chosen backup folder into a stored configuration and later turns that configuration back
 * into an open, checked directory descriptor. makeLocalFolderConfiguration records the path with
 * the device and inode found there, and the encode and decode functions carry that record as a
 * property list. openLocalFolderTarget decodes it, opens the path and compares identities before
 * it hands the descriptor to a SecurityScopedFolderAccess. That object owns the descriptor until
 * stop or destruction, and its mutex guards the descriptor and the stopped flag together.
 */
#include "backup/LocalFolderTarget.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/BinaryPropertyList.hpp"
#include "backup/FileIO.hpp"

namespace tessaril::backup {

namespace fs = std::filesystem;

// The language is read at each call, so the text follows the language current at that moment, not
// the one at the throw. Only invalidConfigurationVersion uses version_.
std::string LocalFolderTargetError::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    switch (case_) {
    case Case::invalidConfigurationVersion: {
        const std::string version = std::to_string(version_);
        return L10n::fillPlaceholders(L10n::localizedTemplate("backup.unsupportedConfig", language, {version}), {version});
    }
    case Case::bookmarkCreationFailed: return L10n::localizedString("无法保存这个备份文件夹的访问权限。", language);
    case Case::bookmarkResolutionFailed:
        return L10n::localizedString("无法恢复备份文件夹的访问权限，请重新选择该文件夹。", language);
    case Case::targetUnavailable: return L10n::localizedString("备份文件夹当前不可访问。", language);
    case Case::targetIdentityChanged:
        return L10n::localizedString("备份文件夹的身份已变化。为避免写入错误位置，请移除后重新选择。", language);
    }
    return {};
}

std::vector<std::uint8_t> encodeLocalFolderConfiguration(const LocalFolderConfigurationV1& configuration) {
    plist::Value root = plist::Value::makeDictionary();
    root.set("bookmarkData", plist::Value::makeData(configuration.bookmarkData));
    root.set("pathHint", plist::Value::makeString(configuration.pathHint));
    // An absent identity is left out rather than written empty, so decoding yields nullopt again
    // and opening skips the comparison for that field.
    if (configuration.volumeIdentifier) root.set("volumeIdentifier", plist::Value::makeString(*configuration.volumeIdentifier));
    if (configuration.fileResourceIdentifier)
        root.set("fileResourceIdentifier", plist::Value::makeData(*configuration.fileResourceIdentifier));
    return plist::encode(root);
}

LocalFolderConfigurationV1 decodeLocalFolderConfiguration(const std::vector<std::uint8_t>& data) {
    const plist::Value root = plist::decode(data);
    const plist::Value* bookmark = root.find("bookmarkData");
    const plist::Value* path = root.find("pathHint");
    const plist::Value* volume = root.find("volumeIdentifier");
    const plist::Value* resource = root.find("fileResourceIdentifier");
    // bookmarkData and pathHint are required; the two identity keys may be missing but must have
    // the right kind when present. Further keys are ignored.
    if (root.kind != plist::Value::Kind::dictionary || !bookmark || bookmark->kind != plist::Value::Kind::data || !path ||
        path->kind != plist::Value::Kind::string || (volume && volume->kind != plist::Value::Kind::string) ||
        (resource && resource->kind != plist::Value::Kind::data))
        throw plist::PropertyListError("not a local folder configuration");
    LocalFolderConfigurationV1 configuration;
    configuration.bookmarkData = bookmark->data;
    configuration.pathHint = path->string;
    if (volume) configuration.volumeIdentifier = volume->string;
    if (resource) configuration.fileResourceIdentifier = resource->data;
    return configuration;
}

namespace {

FolderIdentity identityOf(const struct stat& info) {
    FolderIdentity identity;
    identity.volumeIdentifier = std::to_string(static_cast<unsigned long long>(info.st_dev));
    std::vector<std::uint8_t> inode(8);
    auto value = static_cast<std::uint64_t>(info.st_ino);
    // Fills from the last byte backwards, lowest eight bits first: inode 258 (0x0102) becomes six
    // zeros, then 1 and 2. The result does not depend on the host's byte order.
    for (int i = 7; i >= 0; --i) {
        inode[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
    identity.fileResourceIdentifier = inode;
    return identity;
}

}  // namespace

FolderIdentity folderIdentity(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) throwErrno("stat", folder);
    return identityOf(info);
}

LocalFolderConfigurationV1 makeLocalFolderConfiguration(const fs::path& folder) {
    // Normalising is purely textual: /data/a/../b/ becomes /data/b/, and the loop below drops the
    // final slash but keeps a lone root slash.
    const fs::path standardized = fs::absolute(folder).lexically_normal();
    std::string path = standardized.string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto identity = folderIdentity(path);
    LocalFolderConfigurationV1 configuration;
    configuration.bookmarkData.assign(path.begin(), path.end());
    configuration.pathHint = path;
    configuration.volumeIdentifier = identity.volumeIdentifier;
    configuration.fileResourceIdentifier = identity.fileResourceIdentifier;
    return configuration;
}

SecurityScopedFolderAccess::SecurityScopedFolderAccess(fs::path url, LocalFolderConfigurationV1 configuration, int directoryFD)
    : url_(std::move(url)), configuration_(std::move(configuration)), directoryFD_(directoryFD) {}

SecurityScopedFolderAccess::~SecurityScopedFolderAccess() { stop(); }

int SecurityScopedFolderAccess::directoryFD() const {
    std::lock_guard guard(lock_);
    return directoryFD_;
}

// The path is read with lstat, so a symbolic link now standing there counts as a change even if it
// leads to the held folder. A path that cannot be read also gives false.
bool SecurityScopedFolderAccess::verifyStillCurrent() const {
    std::lock_guard guard(lock_);
    if (isStopped_) return false;
    struct stat held {};
    struct stat atPath {};
    return ::fstat(directoryFD_, &held) == 0 && ::lstat(url_.c_str(), &atPath) == 0 && S_ISDIR(atPath.st_mode) &&
           held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino;
}

void SecurityScopedFolderAccess::stop() {
    std::lock_guard guard(lock_);
    // The flag test and the close share one lock, since a second close could hit a descriptor
    // number the process has already reused.
    if (isStopped_) return;
    isStopped_ = true;
    if (directoryFD_ >= 0) ::close(directoryFD_);
    directoryFD_ = -1;
}

bool SecurityScopedFolderAccess::isStopped() const {
    std::lock_guard guard(lock_);
    return isStopped_;
}

std::unique_ptr<SecurityScopedFolderAccess> openLocalFolderTarget(const BackupTargetRecord& record) {
    using Case = LocalFolderTargetError::Case;
    if (record.configurationVersion != 1) throw LocalFolderTargetError(Case::invalidConfigurationVersion, record.configurationVersion);
    const auto configuration = decodeLocalFolderConfiguration(record.configurationData);
    const std::string path(configuration.bookmarkData.begin(), configuration.bookmarkData.end());
    // A relative path would depend on the working directory, and an embedded NUL would cut c_str()
    // short and open a different, shorter path.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) throw LocalFolderTargetError(Case::bookmarkResolutionFailed);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw LocalFolderTargetError(Case::targetUnavailable);
    // Owns the descriptor during the checks below, so a throw closes it; release then passes it to
    // the returned object.
    FileDescriptor held(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) throw LocalFolderTargetError(Case::targetUnavailable);
    const auto current = identityOf(info);
    // A half is compared only when the configuration has it. Both are needed because inode numbers
    // are unique only within one file system.
    if (configuration.volumeIdentifier && current.volumeIdentifier && *configuration.volumeIdentifier != *current.volumeIdentifier)
        throw LocalFolderTargetError(Case::targetIdentityChanged);
    if (configuration.fileResourceIdentifier && current.fileResourceIdentifier &&
        *configuration.fileResourceIdentifier != *current.fileResourceIdentifier)
        throw LocalFolderTargetError(Case::targetIdentityChanged);
    return std::make_unique<SecurityScopedFolderAccess>(fs::path(path), configuration, held.release());
}

}  // namespace tessaril::backup
