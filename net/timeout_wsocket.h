#pragma once
// The timeout and bandwidth layers of the socket chain, and TWSocket, the
// socket class at the top of the chain.
//
// TCustomTimeoutWSocket watches a socket with a thread timer and fires
// OnTimeout when a timed connect takes longer than TimeoutConnect or when a
// connected socket has neither sent nor received anything for longer than
// TimeoutIdle. It only notifies: closing is up to the handler. A timeout
// stops the watch until the next session starts.
//
// TCustomThrottledWSocket limits the traffic of one socket (sent plus
// received bytes) to BandwidthLimit bytes per second, counted over windows of
// BandwidthSampling milliseconds. A transfer that uses up the window's
// allowance is cut one byte past it, which pauses the socket's notifications;
// the next timer tick carries the overshoot into the new window and resumes.
// While paused nothing more is handed to the platform: queued bytes wait in
// the send chain and received bytes in the platform until the resume.
//
//   allowance = BandwidthLimit * BandwidthSampling / 1000   (at most 2147483647)
//   window:   |--- count grows with every send and receive ---| tick
//   over the allowance -> Pause        tick: count -= allowance, Resume
//
// Both layers use TOrvoThreadTimer, created on first need and owned by the
// socket; the ticks run on the socket's thread, so no lock is needed. A limit
// or timeout of 0 switches the layer off, and then no timer is created.

#include "net/line_wsocket.h"
#include "net/timer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

enum class TTimeoutReason { torConnect, torIdle };

class TCustomTimeoutWSocket;

using TTimeoutEvent = std::function<void(TCustomTimeoutWSocket& sender, TTimeoutReason reason)>;

class TCustomTimeoutWSocket : public TCustomLineWSocket
{
public:
    static constexpr std::uint32_t kDefaultTimeoutSampling = 5000;

    explicit TCustomTimeoutWSocket(TComponent* owner = nullptr);
    ~TCustomTimeoutWSocket() override;

    // Milliseconds; 0 = off.
    std::uint32_t TimeoutConnect() const { return FTimeoutConnect; }
    void SetTimeoutConnect(std::uint32_t value) { FTimeoutConnect = value; }
    std::uint32_t TimeoutIdle() const { return FTimeoutIdle; }
    void SetTimeoutIdle(std::uint32_t value) { FTimeoutIdle = value; }
    // The check interval; 1 to 999 is stored as 1000, 0 stays 0.
    std::uint32_t TimeoutSampling() const { return FTimeoutSampling; }
    void SetTimeoutSampling(std::uint32_t value);
    bool TimeoutKeepThreadAlive() const { return FTimeoutKeepThreadAlive; }
    virtual void SetTimeoutKeepThreadAlive(bool value);

    TTimeoutEvent OnTimeout;

    // Starts the watch (creating the timer and the counter when needed);
    // idle time is measured from now.
    void TimeoutStartSampling();
    void TimeoutStopSampling();
    // The timer, null before the first TimeoutStartSampling.
    TOrvoThreadTimer* TimeoutTimer() const { return FTimeoutTimer.get(); }

    // A timed connect starts the watch before connecting.
    void Connect() override;

    void ThreadAttach() override;
    void ThreadDetach() override;

protected:
    virtual void TimeoutTimerTick();
    virtual void TriggerTimeout(TTimeoutReason reason);

    void DupConnected() override;
    void NotifySessionConnected(std::uint16_t errCode) override;
    void TriggerSessionClosed(std::uint16_t errCode) override;

    // When the timed connect began (tick count); set by a timed connect.
    std::uint32_t FTimeoutConnectStartTick = 0;

private:
    std::uint32_t FTimeoutConnect = 0;
    std::uint32_t FTimeoutIdle = 0;
    std::uint32_t FTimeoutSampling = kDefaultTimeoutSampling;
    std::unique_ptr<TOrvoThreadTimer> FTimeoutTimer;
    bool FTimeoutOldTimerEnabled = false;
    bool FTimeoutKeepThreadAlive = true;
};

class TCustomThrottledWSocket : public TCustomTimeoutWSocket
{
public:
    static constexpr std::uint32_t kDefaultBandwidthSampling = 1000;
    static constexpr std::uint32_t kMinBandwidthSampling = 500;
    static constexpr std::uint32_t kMaxBandwidthAllowance = 2147483647;

    explicit TCustomThrottledWSocket(TComponent* owner = nullptr);
    ~TCustomThrottledWSocket() override;

    // Bytes per second; 0 = no limit.
    std::uint32_t BandwidthLimit() const { return FBandwidthLimit; }
    void SetBandwidthLimit(std::uint32_t value);
    // Window length in milliseconds, never below 500.
    std::uint32_t BandwidthSampling() const { return FBandwidthSampling; }
    void SetBandwidthSampling(std::uint32_t value);
    // Sets the flag of the bandwidth timer as well.
    void SetTimeoutKeepThreadAlive(bool value) override;

    // Bytes counted in the current window, the window's allowance, and
    // whether this layer has paused the socket.
    std::uint32_t BandwidthCount() const { return FBandwidthCount; }
    std::uint32_t BandwidthMaxCount() const { return FBandwidthMaxCount; }
    bool BandwidthPaused() const { return FBandwidthPaused; }
    bool BandwidthEnabled() const { return FBandwidthEnabled; }
    // The timer, null until throttling was first switched on.
    TOrvoThreadTimer* BandwidthTimer() const { return FBandwidthTimer.get(); }

    // (Re)computes the allowance and switches throttling on or off.
    void ApplyBandwidthSettings();

    // Capped receive; bytes served from the line buffer pass uncounted, they
    // were counted when they came from the platform.
    using TCustomWSocket::Receive;
    int Receive(std::span<std::byte> buffer) override;

    void ThreadAttach() override;
    void ThreadDetach() override;

protected:
    // The timer's handler: resumes a paused socket, carrying the overshoot
    // into the new window, or starts a new window.
    virtual void BandwidthTimerTick();

    // Capped send.
    int RawSend(const void* data, int len) override;
    // Throttled, gathered pieces go through the capped send one by one, and
    // file bytes are capped and counted like any others.
    int RawSendGather(std::span<const std::span<const std::byte>> parts) override;
    std::int64_t RawSendFile(int fd, std::int64_t offset, std::int64_t count) override;
    void DupConnected() override;
    void NotifySessionConnected(std::uint16_t errCode) override;
    void TriggerSessionClosed(std::uint16_t errCode) override;

private:
    // Cuts a transfer of len bytes to one byte past the remaining allowance.
    int CapLength(int len) const;
    // Counts a transfer; pauses the socket once the allowance is exceeded.
    void CountTransfer(int count);
    void StopBandwidthTimer();

    std::uint32_t FBandwidthLimit = 0;
    std::uint32_t FBandwidthSampling = kDefaultBandwidthSampling;
    std::uint32_t FBandwidthCount = 0;
    std::uint32_t FBandwidthMaxCount = 0;
    std::unique_ptr<TOrvoThreadTimer> FBandwidthTimer;
    bool FBandwidthPaused = false;
    bool FBandwidthEnabled = false;
    bool FBandwidthOldTimerEnabled = false;
    bool FBandwidthKeepThreadAlive = true;
};

// The socket class that applications and the listening server use. It
// carries the component's Name, which the listening server passes on to the
// clients it names.
class TWSocket : public TCustomThrottledWSocket
{
public:
    explicit TWSocket(TComponent* owner = nullptr);
    ~TWSocket() override;

    const std::string& Name() const { return FName; }
    void SetName(std::string_view value) { FName = value; }

private:
    std::string FName;
};
