#include "net/timeout_wsocket.h"

#include <algorithm>
#include <climits>
#include <utility>

// --- TCustomTimeoutWSocket ---------------------------------------------------------------

TCustomTimeoutWSocket::TCustomTimeoutWSocket(TComponent* owner) : TCustomLineWSocket(owner) {}

TCustomTimeoutWSocket::~TCustomTimeoutWSocket()
{
    // The timer stops ticking on this socket's window while the window is
    // still there.
    FTimeoutTimer.reset();
}

void TCustomTimeoutWSocket::SetTimeoutSampling(std::uint32_t value)
{
    // Below a second the check would cost more than it tells.
    FTimeoutSampling = (value > 0 && value < 1000) ? 1000 : value;
}

void TCustomTimeoutWSocket::SetTimeoutKeepThreadAlive(bool value)
{
    FTimeoutKeepThreadAlive = value;
    if (FTimeoutTimer)
        FTimeoutTimer->SetKeepThreadAlive(value);
}

void TCustomTimeoutWSocket::TimeoutStartSampling()
{
    if (!FTimeoutTimer) {
        FTimeoutTimer = std::make_unique<TOrvoThreadTimer>(this);
        FTimeoutTimer->SetKeepThreadAlive(FTimeoutKeepThreadAlive);
        FTimeoutTimer->SetEnabled(false);
        FTimeoutTimer->SetOnTimer([this](TOrvoTimer&) { TimeoutTimerTick(); });
    }
    // Idle time counts from now. A counter made here starts with every tick
    // at 0, which would look idle since the tick counter began; it gets the
    // same stamp.
    if (Counter() == nullptr)
        CreateCounter();
    if (Counter() != nullptr)
        Counter()->SetLastSendTick(GetTickCount32());
    if (FTimeoutTimer->Interval() != FTimeoutSampling)
        FTimeoutTimer->SetInterval(FTimeoutSampling);
    if (!FTimeoutTimer->Enabled())
        FTimeoutTimer->SetEnabled(true);
}

void TCustomTimeoutWSocket::TimeoutStopSampling()
{
    if (FTimeoutTimer && FTimeoutTimer->Enabled() && HandleIfAttached() != 0)
        FTimeoutTimer->SetEnabled(false);
}

void TCustomTimeoutWSocket::TimeoutTimerTick()
{
    const std::uint32_t now = GetTickCount32();
    if (FTimeoutConnect > 0 && State() != TSocketState::wsConnected) {
        if (TicksElapsed(FTimeoutConnectStartTick, now) > FTimeoutConnect) {
            TimeoutStopSampling();
            TriggerTimeout(TTimeoutReason::torConnect);
        }
    } else if (FTimeoutIdle > 0) {
        if (Counter() != nullptr && TicksElapsed(Counter()->LastAliveTick(), now) > FTimeoutIdle) {
            // One notice per session: sampling resumes only when a new
            // session starts.
            TimeoutStopSampling();
            TriggerTimeout(TTimeoutReason::torIdle);
        }
    } else {
        TimeoutStopSampling();
    }
}

void TCustomTimeoutWSocket::TriggerTimeout(TTimeoutReason reason)
{
    if (OnTimeout)
        OnTimeout(*this, reason);
}

void TCustomTimeoutWSocket::Connect()
{
    if (FTimeoutConnect > 0) {
        TimeoutStartSampling();
        FTimeoutConnectStartTick = GetTickCount32();
    } else if (FTimeoutIdle > 0) {
        TimeoutStartSampling();
    }
    TCustomLineWSocket::Connect();
}

void TCustomTimeoutWSocket::DupConnected()
{
    if (FTimeoutIdle > 0)
        TimeoutStartSampling();
    else
        TimeoutStopSampling();
    TCustomLineWSocket::DupConnected();
}

void TCustomTimeoutWSocket::NotifySessionConnected(std::uint16_t errCode)
{
    if (errCode != 0 || FTimeoutIdle == 0)
        TimeoutStopSampling();
    else
        TimeoutStartSampling();
    TCustomLineWSocket::NotifySessionConnected(errCode);
}

void TCustomTimeoutWSocket::TriggerSessionClosed(std::uint16_t errCode)
{
    TimeoutStopSampling();
    TCustomLineWSocket::TriggerSessionClosed(errCode);
}

void TCustomTimeoutWSocket::ThreadDetach()
{
    // A timer ticks on its owner's window; while the socket has none its
    // state is kept and given back on the next attach.
    if (FTimeoutTimer && CurrentThreadId() == ThreadID()) {
        FTimeoutOldTimerEnabled = FTimeoutTimer->Enabled();
        if (FTimeoutOldTimerEnabled)
            FTimeoutTimer->SetEnabled(false);
    }
    TCustomLineWSocket::ThreadDetach();
}

void TCustomTimeoutWSocket::ThreadAttach()
{
    TCustomLineWSocket::ThreadAttach();
    if (FTimeoutTimer)
        FTimeoutTimer->SetEnabled(FTimeoutOldTimerEnabled);
}

// --- TCustomThrottledWSocket ---------------------------------------------------------------

TCustomThrottledWSocket::TCustomThrottledWSocket(TComponent* owner) : TCustomTimeoutWSocket(owner)
{
}

TCustomThrottledWSocket::~TCustomThrottledWSocket()
{
    FBandwidthTimer.reset();
}

void TCustomThrottledWSocket::SetBandwidthLimit(std::uint32_t value)
{
    if (value == FBandwidthLimit)
        return;
    FBandwidthLimit = value;
    // Before throttling was first switched on the value waits for the next
    // session; afterwards it applies at once.
    if (FBandwidthTimer)
        ApplyBandwidthSettings();
}

void TCustomThrottledWSocket::SetBandwidthSampling(std::uint32_t value)
{
    value = std::max(value, kMinBandwidthSampling);
    if (value == FBandwidthSampling)
        return;
    FBandwidthSampling = value;
    if (FBandwidthTimer)
        ApplyBandwidthSettings();
}

void TCustomThrottledWSocket::SetTimeoutKeepThreadAlive(bool value)
{
    FBandwidthKeepThreadAlive = value;
    if (FBandwidthTimer)
        FBandwidthTimer->SetKeepThreadAlive(value);
    TCustomTimeoutWSocket::SetTimeoutKeepThreadAlive(value);
}

void TCustomThrottledWSocket::ApplyBandwidthSettings()
{
    FBandwidthCount = 0;
    // A socket this layer paused must not stay paused when the window is
    // restarted or throttling goes off: no tick would resume it.
    const bool wasPaused = std::exchange(FBandwidthPaused, false);
    if (FBandwidthLimit > 0) {
        if (!FBandwidthTimer) {
            FBandwidthTimer = std::make_unique<TOrvoThreadTimer>(this);
            FBandwidthTimer->SetKeepThreadAlive(FBandwidthKeepThreadAlive);
            FBandwidthTimer->SetEnabled(false);
            FBandwidthTimer->SetOnTimer([this](TOrvoTimer&) { BandwidthTimerTick(); });
        }
        FBandwidthTimer->SetInterval(FBandwidthSampling);
        if (!FBandwidthTimer->Enabled())
            FBandwidthTimer->SetEnabled(true);
        const std::uint64_t allowance =
            static_cast<std::uint64_t>(FBandwidthLimit) * FBandwidthSampling / 1000;
        FBandwidthMaxCount =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(allowance, kMaxBandwidthAllowance));
        // One receive per read notification, so every receive is counted
        // before the next one is made.
        FComponentOptions.Include(TWSocketOption::wsoNoReceiveLoop);
        FBandwidthEnabled = true;
    } else if (FBandwidthTimer) {
        if (FBandwidthTimer->Enabled())
            FBandwidthTimer->SetEnabled(false);
        FBandwidthEnabled = false;
    }
    if (wasPaused && HSocket() != INVALID_SOCKET)
        Resume();
}

int TCustomThrottledWSocket::CapLength(int len) const
{
    if (len > 0 &&
        FBandwidthCount<FBandwidthMaxCount&& static_cast<std::uint64_t>(FBandwidthCount) +
                        static_cast<std::uint64_t>(len)>
            FBandwidthMaxCount) {
        // One byte past the remaining allowance, so that this transfer uses
        // the window up and pauses the socket.
        return static_cast<int>(FBandwidthMaxCount - FBandwidthCount + 1);
    }
    return len;
}

void TCustomThrottledWSocket::CountTransfer(int count)
{
    const std::uint64_t total = static_cast<std::uint64_t>(FBandwidthCount) + count;
    FBandwidthCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
    if (FBandwidthCount > FBandwidthMaxCount && !FBandwidthPaused) {
        FBandwidthPaused = true;
        Pause();
    }
}

int TCustomThrottledWSocket::RawSend(const void* data, int len)
{
    if (!FBandwidthEnabled)
        return TCustomTimeoutWSocket::RawSend(data, len);
    // A window that is used up hands nothing more to the platform, also for
    // a Send made while paused: the chain waits, and the write notification
    // that the resume brings drains it.
    if (FBandwidthPaused)
        return 0;
    const int result = TCustomTimeoutWSocket::RawSend(data, CapLength(len));
    if (result > 0)
        CountTransfer(result);
    return result;
}

int TCustomThrottledWSocket::RawSendGather(std::span<const std::span<const std::byte>> parts)
{
    if (!FBandwidthEnabled)
        return TCustomTimeoutWSocket::RawSendGather(parts);
    // As the chain goes without gathering: a piece the platform or the
    // window cut short ends the pass, and what ends it (a full socket, a
    // pause) brings the write notification that resumes it.
    int total = 0;
    for (const std::span<const std::byte> piece : parts) {
        const int size = static_cast<int>(piece.size());
        const int len = RawSend(piece.data(), size);
        if (len <= 0)
            return total > 0 ? total : len;
        total += len;
        if (len < size)
            break;
    }
    return total;
}

std::int64_t TCustomThrottledWSocket::RawSendFile(int fd, std::int64_t offset, std::int64_t count)
{
    if (!FBandwidthEnabled)
        return TCustomTimeoutWSocket::RawSendFile(fd, offset, count);
    if (FBandwidthPaused) {
        // The resume reports the socket writable again.
        WSocket_WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    const int len = CapLength(static_cast<int>(std::min<std::int64_t>(count, INT_MAX)));
    const std::int64_t result = TCustomTimeoutWSocket::RawSendFile(fd, offset, len);
    if (result > 0)
        CountTransfer(static_cast<int>(result));
    return result;
}

int TCustomThrottledWSocket::Receive(std::span<std::byte> buffer)
{
    if (!FBandwidthEnabled || !FComponentOptions.Contains(TWSocketOption::wsoNoReceiveLoop))
        return TCustomTimeoutWSocket::Receive(buffer);
    // Bytes the line layer holds were counted when they came from the
    // platform; reading them again from its buffer (which serves only held
    // bytes) costs no bandwidth.
    if (LineBufferedCount() > 0)
        return TCustomTimeoutWSocket::Receive(buffer);
    if (FBandwidthPaused) {
        // Received bytes wait in the platform until the resume, which
        // reports them with a fresh read notification.
        WSocket_WSASetLastError(WSAEWOULDBLOCK);
        FLastError = WSAEWOULDBLOCK;
        return -1;
    }
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int result =
        TCustomTimeoutWSocket::Receive(buffer.first(static_cast<std::size_t>(CapLength(size))));
    if (result > 0)
        CountTransfer(result);
    return result;
}

void TCustomThrottledWSocket::BandwidthTimerTick()
{
    if (FBandwidthPaused) {
        FBandwidthPaused = false;
        // The overshoot counts against the new window.
        const std::uint32_t over =
            FBandwidthCount > FBandwidthMaxCount ? FBandwidthCount - FBandwidthMaxCount : 0;
        FBandwidthCount = std::min(over, FBandwidthMaxCount);
        if (HSocket() != INVALID_SOCKET)
            Resume();
    } else {
        FBandwidthCount = 0;
    }
}

void TCustomThrottledWSocket::StopBandwidthTimer()
{
    if (FBandwidthTimer) {
        if (FBandwidthTimer->Enabled() && HandleIfAttached() != 0)
            FBandwidthTimer->SetEnabled(false);
        FBandwidthEnabled = false;
    }
    FBandwidthPaused = false;
}

void TCustomThrottledWSocket::DupConnected()
{
    TCustomTimeoutWSocket::DupConnected();
    ApplyBandwidthSettings();
}

void TCustomThrottledWSocket::NotifySessionConnected(std::uint16_t errCode)
{
    if (errCode == 0)
        ApplyBandwidthSettings();
    TCustomTimeoutWSocket::NotifySessionConnected(errCode);
    if (errCode != 0)
        StopBandwidthTimer();
}

void TCustomThrottledWSocket::TriggerSessionClosed(std::uint16_t errCode)
{
    StopBandwidthTimer();
    TCustomTimeoutWSocket::TriggerSessionClosed(errCode);
}

void TCustomThrottledWSocket::ThreadDetach()
{
    if (FBandwidthTimer && CurrentThreadId() == ThreadID()) {
        FBandwidthOldTimerEnabled = FBandwidthTimer->Enabled();
        if (FBandwidthOldTimerEnabled)
            FBandwidthTimer->SetEnabled(false);
    }
    TCustomTimeoutWSocket::ThreadDetach();
}

void TCustomThrottledWSocket::ThreadAttach()
{
    TCustomTimeoutWSocket::ThreadAttach();
    if (FBandwidthTimer)
        FBandwidthTimer->SetEnabled(FBandwidthOldTimerEnabled);
}

// --- TWSocket ------------------------------------------------------------------------------

TWSocket::TWSocket(TComponent* owner) : TCustomThrottledWSocket(owner) {}

TWSocket::~TWSocket() = default;
