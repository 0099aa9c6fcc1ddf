/*
 * Sorts file extensions into media kinds, feeds a player from a file and keeps one volume and one
 * mute state across all registered players. Registering a player applies the shared state to it
 * and connects its signals; a change made on one player is taken over, stored if it is a volume,
 * and passed on to the others. When a player starts, reading aloud is stopped and the other
 * players are paused. The set of audible items is recomputed after such changes and announced only
 * when it differs. The signals come through the event loop, so a registration can be gone by the
 * time they are handled.
 */
#include "app/documents/MediaAudioSettings.hpp"

#include <QAudioDevice>
#include <QFile>
#include <QMimeDatabase>
#include <QMimeType>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/Log.hpp"
#include "platform/SettingsStore.hpp"

namespace tessaril {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for the negative values that
// bytes beyond ASCII can have as plain char.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Ancestors count as well, so a type whose own name lies outside the family still matches when it
// derives from a type within it.
bool inFamily(const QMimeType& type, const QString& family) {
    if (type.name().startsWith(family)) return true;
    for (const QString& parent : type.allAncestors())
        if (parent.startsWith(family)) return true;
    return false;
}

}  // namespace

std::optional<MediaPreviewKind> mediaPreviewKind(const std::string& fileExtension) {
    const std::string extension = lowered(fileExtension);
    if (extension.empty()) return std::nullopt;
    // The type database answers for the name alone (no file is read); a type it only guesses as
    // application/octet-stream counts as unknown.
    static const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(QStringLiteral("file.") + QString::fromStdString(extension),
                                                    QMimeDatabase::MatchExtension);
    if (type.isValid() && !type.isDefault()) {
        // The order decides for a type that belongs to several families: video wins over image,
        // image over audio. A known type in none of them still goes on to the lists below.
        if (inFamily(type, QStringLiteral("video/"))) return MediaPreviewKind::video;
        if (inFamily(type, QStringLiteral("image/"))) return MediaPreviewKind::image;
        if (inFamily(type, QStringLiteral("audio/"))) return MediaPreviewKind::audio;
    }
    // Fallback by extension, for systems whose type database does not know the type or files it
    // elsewhere.
    static const std::set<std::string> video{"mp4", "m4v", "mov", "avi", "mkv", "webm", "mpeg", "mpg"};
    static const std::set<std::string> image{"png", "jpg", "jpeg", "heic", "heif", "tiff", "tif", "webp", "gif", "bmp", "raw"};
    static const std::set<std::string> audio{"wav", "wave", "m4a", "mp3", "aac", "aif", "aiff", "caf", "flac", "alac", "ogg", "oga", "opus"};
    if (video.count(extension)) return MediaPreviewKind::video;
    if (image.count(extension)) return MediaPreviewKind::image;
    if (audio.count(extension)) return MediaPreviewKind::audio;
    return std::nullopt;
}

MediaPlayerHandle::MediaPlayerHandle(const std::filesystem::path& url) : url_(url) {
    followAudioOutputs();
    QObject::connect(&devices_, &QMediaDevices::audioOutputsChanged, &player_, [this] { followAudioOutputs(); });
    // The sound library does not report every device that comes (one added to a server that had none): a
    // player that starts looks again.
    QObject::connect(
        &player_, &QMediaPlayer::playbackStateChanged, &player_,
        [this](QMediaPlayer::PlaybackState state) {
            // Queued, because followAudioOutputs() may pause and restart the player, which should
            // not happen inside the player's own state signal.
            if (state == QMediaPlayer::PlayingState) followAudioOutputs();
        },
        Qt::QueuedConnection);
    // The FFmpeg backend hands the URL to FFmpeg percent-encoded, which it cannot open for names beyond
    // ASCII; the file is read through a device instead.
    file_.setFileName(QString::fromStdString(url.string()));
    // The player does not take ownership of the device, so file_ has to stay open as long as it is
    // the source. If opening fails, the URL is set instead and any error comes from the player.
    if (file_.open(QIODevice::ReadOnly)) player_.setSourceDevice(&file_, QUrl::fromLocalFile(file_.fileName()));
    else player_.setSource(QUrl::fromLocalFile(file_.fileName()));
}

void MediaPlayerHandle::followAudioOutputs() {
    const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
    // With no output at all the player is detached and can go on without sound; a later call
    // attaches it again.
    if (outputs.isEmpty()) {
        if (player_.audioOutput()) player_.setAudioOutput(nullptr);
        return;
    }
    // A device that is still present is kept even if the system default has changed; only one that
    // has vanished is replaced.
    if (!outputs.contains(output_.device())) output_.setDevice(QMediaDevices::defaultAudioOutput());
    if (player_.audioOutput()) return;
    player_.setAudioOutput(&output_);
    // The backend opens its sound stream as playback starts: a player that gains its output while playing
    // starts again from where it is.
    if (isPlaying()) {
        // Pausing keeps the position, which stopping would reset. The state change this causes
        // calls followAudioOutputs() again, but the output is attached by then and the method
        // returns early, so there is no loop.
        player_.pause();
        player_.play();
    }
}

MediaAudioSettings::MediaAudioSettings(std::shared_ptr<platform::SettingsStore> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    if (defaults_) {
        // A missing or non-finite stored value leaves the initial volume. A stored 0 becomes 0.01,
        // since silence is expressed by the mute state and not by the volume.
        if (const auto stored = defaults_->number(lastVolumeKey); stored && std::isfinite(*stored))
            volume_ = std::clamp(static_cast<float>(*stored), 0.01f, 1.0f);
    }
}

MediaAudioSettings::~MediaAudioSettings() {
    // Handles are shared, so a player may outlive this object; its signals must no longer reach
    // lambdas that capture `this`.
    for (auto& [key, registration] : players_)
        for (const auto& connection : registration.connections) QObject::disconnect(connection);
}

MediaAudioSettings& MediaAudioSettings::shared() {
    // Created on the first call and never deleted, so no destructor runs during static teardown at
    // exit.
    static MediaAudioSettings* instance = new MediaAudioSettings(platform::SettingsStore::standard());
    return *instance;
}

std::optional<std::string> MediaAudioSettings::registeredItemID(const MediaPlayerHandle* handle) const {
    const auto found = players_.find(handle);
    if (found == players_.end()) return std::nullopt;
    return found->second.itemID;
}

void MediaAudioSettings::registerPlayer(const std::shared_ptr<MediaPlayerHandle>& handle, const std::string& itemID) {
    // A handle that is already registered keeps its first item id; to change it, unregister the
    // handle first.
    if (!handle || players_.count(handle.get())) return;
    const MediaPlayerHandle* key = handle.get();
    Registration registration;
    registration.handle = handle;
    registration.itemID = itemID;
    // Tells registrations of the same address apart. If a handle registered with serial 7 is
    // removed and registered again as 8, calls still queued with 7 find no current registration
    // and do nothing.
    registration.serial = nextSerial_++;
    const std::uint64_t serial = registration.serial;
    // Set before the signals are connected, so these assignments do not come back as changes made
    // by the player.
    handle->output().setVolume(volume_);
    handle->output().setMuted(isMuted_);
    // The lambdas hold the handle weakly, so a connection or a queued call does not keep a player
    // alive by itself.
    std::weak_ptr<MediaPlayerHandle> weak = handle;
    // Every notification is handled in a later turn of the event loop, re-reading the player's own state,
    // and only while this very registration is current.
    const auto current = [this, key, serial]() -> Registration* {
        const auto found = players_.find(key);
        return found != players_.end() && found->second.serial == serial ? &found->second : nullptr;
    };
    QMediaPlayer* player = &handle->player();
    QAudioOutput* output = &handle->output();
    registration.connections.push_back(connect(
        player, &QMediaPlayer::hasAudioChanged, this,
        [this, weak, current] {
            const auto alive = weak.lock();
            Registration* registration = current();
            if (!alive || !registration) return;
            registration->hasAudioTrack = alive->player().hasAudio();
            refreshAudibleItems();
        },
        Qt::QueuedConnection));
    registration.connections.push_back(connect(
        output, &QAudioOutput::volumeChanged, this,
        [this, weak, current] {
            const auto alive = weak.lock();
            if (!alive || !current()) return;
            playerVolumeDidChange(alive->output().volume());
            refreshAudibleItems();
        },
        Qt::QueuedConnection));
    registration.connections.push_back(connect(
        output, &QAudioOutput::mutedChanged, this,
        [this, weak, current] {
            const auto alive = weak.lock();
            if (!alive || !current()) return;
            // The comparison ends the echo: applyToPlayers() makes other outputs signal too, and
            // their handlers then find the state equal.
            if (alive->output().isMuted() != isMuted_) {
                isMuted_ = alive->output().isMuted();
                applyToPlayers();
                emit audioChanged();
            }
            refreshAudibleItems();
        },
        Qt::QueuedConnection));
    registration.connections.push_back(connect(
        player, &QMediaPlayer::playbackStateChanged, this,
        [this, weak, current] {
            const auto alive = weak.lock();
            if (!alive || !current()) return;
            if (alive->isPlaying()) playerDidStartPlaying(alive.get());
            refreshAudibleItems();
        },
        Qt::QueuedConnection));
    registration.hasAudioTrack = false;
    // The registration is moved, so its connections must all be in place by now. Queued handlers
    // cannot run before this entry exists.
    players_.emplace(key, std::move(registration));
    // The audio check may already have its answer (a player that loaded before it was registered).
    QMetaObject::invokeMethod(
        this,
        [this, weak, current] {
            const auto alive = weak.lock();
            Registration* registration = current();
            if (!alive || !registration) return;
            registration->hasAudioTrack = alive->player().hasAudio();
            if (alive->isPlaying()) playerDidStartPlaying(alive.get());
            refreshAudibleItems();
        },
        Qt::QueuedConnection);
}

// Erasing invalidates the iterator and may drop the last reference to the handle. Callers that
// need either afterwards take a copy of the handle or the next iterator first.
void MediaAudioSettings::forget(std::map<const MediaPlayerHandle*, Registration>::iterator found) {
    for (const auto& connection : found->second.connections) QObject::disconnect(connection);
    players_.erase(found);
}

// Does not pause the player; it merely stops being followed and counted as audible.
void MediaAudioSettings::unregisterPlayer(const MediaPlayerHandle* handle) {
    if (const auto found = players_.find(handle); found != players_.end()) forget(found);
    refreshAudibleItems();
}

void MediaAudioSettings::pauseAll() {
    for (auto& [key, registration] : players_) registration.handle->player().pause();
    refreshAudibleItems();
}

void MediaAudioSettings::releasePlayers(const std::string& itemID) {
    for (auto found = players_.begin(); found != players_.end();) {
        if (found->second.itemID != itemID) {
            ++found;
            continue;
        }
        const auto handle = found->second.handle;  // kept until it is paused
        // Taken before the erase; a map keeps its other iterators valid. Forgetting before pausing
        // means the pause is no longer reported here.
        auto next = std::next(found);
        forget(found);
        handle->player().pause();
        found = next;
    }
    refreshAudibleItems();
}

void MediaAudioSettings::releaseAllPlayers() {
    // Starts from the beginning each round because forget() removes that entry, which also ends
    // the loop.
    while (!players_.empty()) {
        const auto handle = players_.begin()->second.handle;  // kept until it is stopped
        forget(players_.begin());
        handle->player().stop();
    }
    refreshAudibleItems();
}

// Muted players count here, unlike in the audible set, and several players of one item give one
// id.
std::set<std::string> MediaAudioSettings::activeItemIDs() const {
    std::set<std::string> ids;
    for (const auto& [key, registration] : players_)
        if (registration.handle->isPlaying()) ids.insert(registration.itemID);
    return ids;
}

void MediaAudioSettings::toggleMute() {
    isMuted_ = !isMuted_;
    applyToPlayers();
    emit audioChanged();
    refreshAudibleItems();
}

void MediaAudioSettings::setVolume(float value) {
    const float v = value >= 0 ? std::min(value, 1.0f) : 0.0f;  // NaN fails the comparison: 0
    // A positive value also unmutes. Muted at 0.6 and set to 0.3, the volume is stored and
    // announced first and the unmuting second, so audioChanged is sent twice.
    if (v > 0) {
        if (volume_ != v) {
            volume_ = v;
            storeVolume();
            applyVolumeToPlayers();
            emit audioChanged();
            refreshAudibleItems();
        }
        if (isMuted_) {
            isMuted_ = false;
            applyToPlayers();
            emit audioChanged();
            refreshAudibleItems();
        }
        return;
    }
    // Zero only mutes: volume_ and its stored copy keep their level, so unmuting after 0.6 was set
    // to 0 returns to 0.6.
    if (isMuted_) return;
    isMuted_ = true;
    applyToPlayers();
    emit audioChanged();
    refreshAudibleItems();
}

void MediaAudioSettings::playerVolumeDidChange(float value) {
    if (!std::isfinite(value)) return;
    // An output turned down to 0 becomes the shared mute; applyToPlayers() then gives that output
    // the remembered volume back.
    if (value <= 0) {
        if (!isMuted_) {
            isMuted_ = true;
            applyToPlayers();
            emit audioChanged();
        }
        refreshAudibleItems();
        return;
    }
    // The tolerance ends the echo of applyVolumeToPlayers() and absorbs rounding: with 0.6 set, a
    // report of 0.604 is ignored and 0.61 is taken over.
    if (std::fabs(volume_ - value) <= 0.005f) return;
    volume_ = std::clamp(value, 0.01f, 1.0f);
    storeVolume();
    applyVolumeToPlayers();
    emit audioChanged();
}

void MediaAudioSettings::playerDidStartPlaying(const MediaPlayerHandle* handle) {
    if (!players_.count(handle)) return;
    // Both callbacks are optional, and calling an empty std::function would throw.
    if (readAloudIsActive && readAloudIsActive() && stopReadAloud) stopReadAloud();
    for (auto& [key, registration] : players_)
        if (key != handle) registration.handle->player().pause();
    refreshAudibleItems();
}

void MediaAudioSettings::applyToPlayers() {
    for (auto& [key, registration] : players_) {
        registration.handle->output().setVolume(volume_);
        registration.handle->output().setMuted(isMuted_);
    }
}

void MediaAudioSettings::applyVolumeToPlayers() {
    for (auto& [key, registration] : players_) registration.handle->output().setVolume(volume_);
}

void MediaAudioSettings::refreshAudibleItems() {
    std::set<std::string> audible;
    for (const auto& [key, registration] : players_) {
        const auto& handle = *registration.handle;
        // All four conditions must hold for one player; an item is audible as soon as one of its
        // players meets them.
        if (registration.hasAudioTrack && handle.isPlaying() && !handle.output().isMuted() && handle.output().volume() > 0)
            audible.insert(registration.itemID);
    }
    // Callers may refresh freely, since an unchanged set sends no signal.
    if (audible == audibleItemIDs_) return;
    audibleItemIDs_ = std::move(audible);
    emit audibleItemsChanged();
}

void MediaAudioSettings::storeVolume() {
    if (!defaults_) return;
    // A failed write is only logged; the new volume stays in use for the running session.
    try {
        defaults_->set(lastVolumeKey, static_cast<double>(volume_));
    } catch (const std::exception& error) {
        platform::log(platform::LogLevel::error, "media", std::string("Tessaril: the media volume was not stored: ") + error.what());
    }
}

}  // namespace tessaril
