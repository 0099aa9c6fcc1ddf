#pragma once

#include <QAudioOutput>
#include <QFile>
#include <QImage>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tessaril::platform {
class SettingsStore;
}

// The media players' shared audio state and the media kind of a file.
//
// MediaAudioSettings keeps one mute switch and one volume for every audio and video player of the app,
// remembers the volume across launches ("mediaAudioLastVolume"), lets one registered player play at a time,
// stops reading aloud when a player starts and publishes which items are audible. Its registry holds the
// players, so a video keeps playing when its view goes away; the document tabs release an item's players
// when they drop the tab's resources. Main thread only.
namespace tessaril {

enum class MediaPreviewKind { video, image, audio };

// Whether a file is shown by a media preview, from its extension alone (any case, without the dot): the
// desktop's type database first (video, then image, then audio families), then fixed extension lists.
std::optional<MediaPreviewKind> mediaPreviewKind(const std::string& fileExtension);

// One media player with its audio output. The player plays through the output while the system lists an
// output device, and without it while it lists none (the media backend's audio thread crashes on a device
// that does not exist); the output keeps its volume and mute meanwhile. Both live as long as the handle,
// which the tab's resources, the settings' registry and the views share.
class MediaPlayerHandle {
public:
    explicit MediaPlayerHandle(const std::filesystem::path& url);
    MediaPlayerHandle(const MediaPlayerHandle&) = delete;
    MediaPlayerHandle& operator=(const MediaPlayerHandle&) = delete;

    const std::filesystem::path& url() const { return url_; }
    QMediaPlayer& player() { return player_; }
    const QMediaPlayer& player() const { return player_; }
    QAudioOutput& output() { return output_; }
    const QAudioOutput& output() const { return output_; }
    bool isPlaying() const { return player_.playbackState() == QMediaPlayer::PlayingState; }
    // The picture last shown, so a view that takes the player over shows it before the next frame comes.
    QImage lastFrame;

    QMediaDevices& audioDevices() { return devices_; }  // test seam

private:
    // Gives the player its output when a device is listed (on the default device when its own is gone), and
    // takes it away when none is.
    void followAudioOutputs();

    std::filesystem::path url_;
    QFile file_;
    QAudioOutput output_;  // declared first: the player that uses it goes first
    QMediaPlayer player_;
    QMediaDevices devices_;
};

class MediaAudioSettings : public QObject {
    Q_OBJECT
public:
    static constexpr const char* lastVolumeKey = "mediaAudioLastVolume";
    static constexpr float firstLaunchVolume = 2.0f / 3.0f;

    explicit MediaAudioSettings(std::shared_ptr<platform::SettingsStore> defaults, QObject* parent = nullptr);
    ~MediaAudioSettings() override;

    // The app's instance over the standard settings store, made on first use.
    static MediaAudioSettings& shared();

    bool isMuted() const { return isMuted_; }
    float volume() const { return volume_; }
    const std::set<std::string>& audibleItemIDs() const { return audibleItemIDs_; }

    // Takes the player into the registry and gives it the shared volume and mute; a player already there is
    // left as it is, whatever item comes with it.
    void registerPlayer(const std::shared_ptr<MediaPlayerHandle>& handle, const std::string& itemID);
    // Leaves the player as it is (its owner pauses it) and forgets it.
    void unregisterPlayer(const MediaPlayerHandle* handle);
    bool isRegistered(const MediaPlayerHandle* handle) const {  // test seam
        return players_.count(handle) > 0;
    }
    std::optional<std::string> registeredItemID(const MediaPlayerHandle* handle) const;  // test seam
    // Pauses every registered player.
    void pauseAll();
    // Pauses and forgets the item's players.
    void releasePlayers(const std::string& itemID);
    // Stops and forgets every player, so each goes with its last other owner (at quit: before the
    // application object and Qt Multimedia's backend, which a player's threads still use).
    void releaseAllPlayers();
    // Items whose player plays (or waits to play).
    std::set<std::string> activeItemIDs() const;

    void toggleMute();
    // The audio preview's volume slider: 0 (or NaN) mutes and keeps the volume; above 0 sets it and unmutes.
    void setVolume(float value);

    // Reading aloud, installed by its owner: whether it is active, and how to stop it. Unset: never active.
    std::function<bool()> readAloudIsActive;
    std::function<void()> stopReadAloud;

signals:
    // `isMuted` or `volume` changed.
    void audioChanged();
    void audibleItemsChanged();

private:
    struct Registration {
        std::shared_ptr<MediaPlayerHandle> handle;
        std::string itemID;
        bool hasAudioTrack = false;
        std::uint64_t serial = 0;
        std::vector<QMetaObject::Connection> connections;
    };

    void applyToPlayers();
    void applyVolumeToPlayers();
    void refreshAudibleItems();
    void playerVolumeDidChange(float value);
    void playerDidStartPlaying(const MediaPlayerHandle* handle);
    void forget(std::map<const MediaPlayerHandle*, Registration>::iterator found);
    void storeVolume();

    std::shared_ptr<platform::SettingsStore> defaults_;
    bool isMuted_ = true;
    float volume_ = firstLaunchVolume;
    std::set<std::string> audibleItemIDs_;
    std::map<const MediaPlayerHandle*, Registration> players_;
    std::uint64_t nextSerial_ = 1;
};

}  // namespace tessaril
