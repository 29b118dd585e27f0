#pragma once
// TCustomLineWSocket: the socket layer that can cut the incoming byte stream
// into lines.
//
// With LineMode off the layer is transparent. With LineMode on it reads what
// the platform has into a line buffer of its own, looks for LineEnd and fires
// OnDataAvailable once per complete line; during that event RcvdCount is the
// line's length (line end included) and Receive/ReceiveStr return the line's
// bytes. A handler reads the line, in one or several Receive calls, or
// switches LineMode off; bytes that followed the line stay held for the next
// one. Switching LineMode while bytes are held re-delivers them in the new
// mode: at once when the switch happens inside OnDataAvailable, otherwise
// from a message posted to the socket's own window.
//
//   line buffer just after a line was found:
//   [ line ........ LineEnd | bytes that followed ... ] 0
//   0                  LineLength                  RcvdCnt
//
// An unfinished line longer than LineLimit fires OnLineLimitExceeded; unless
// the handler clears its ClearData flag the held bytes are discarded (the
// peer cannot make the buffer grow without bound). When the peer closes, an
// unfinished last line is still delivered before OnSessionClosed, except
// after Abort. LineEdit applies backspace and tab editing to what arrives
// and LineEcho sends the received bytes back, for interactive peers.
//
// Handlers run on the socket's thread; a handler may switch LineMode, read,
// send or close the socket from OnDataAvailable.

#include "net/wsocket.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TCustomLineWSocket;

// clearData is true when the event fires; leaving it true discards the
// held bytes.
using TLineLimitEvent =
    std::function<void(TCustomLineWSocket& sender, int rcvdLength, bool& clearData)>;

class TCustomLineWSocket : public TCustomWSocket
{
public:
    static constexpr int kDefaultLineLimit = 65536;
    static constexpr std::string_view kDefaultLineEnd = "\r\n";

    explicit TCustomLineWSocket(TComponent* owner = nullptr);
    ~TCustomLineWSocket() override;

    bool LineMode() const { return FLineMode; }
    // Switching while bytes are held re-delivers them in the new mode.
    void SetLineMode(bool value);
    const std::string& LineEnd() const { return FLineEnd; }
    void SetLineEnd(std::string_view value) { FLineEnd = value; }
    // Largest unfinished line kept; 0 or less means no limit.
    int LineLimit() const { return FLineLimit; }
    void SetLineLimit(int value) { FLineLimit = value; }
    bool LineEcho() const { return FLineEcho; }
    void SetLineEcho(bool value) { FLineEcho = value; }
    bool LineEdit() const { return FLineEdit; }
    void SetLineEdit(bool value) { FLineEdit = value; }

    // Length of the line ready to be read (line end included); 0 when none.
    int LineLength() const { return FLineLength; }
    // The line buffer (null until the first receive in line mode) and the
    // number of bytes it holds.
    const char* RcvdPtr() const { return FRcvdBuf.empty() ? nullptr : FRcvdBuf.data(); }
    int RcvdCnt() const { return FRcvdCnt; }
    // Set when a line has been found or the session closed.
    bool LineReceivedFlag() const { return FLineReceivedFlag; }
    void SetLineReceivedFlag(bool value) { FLineReceivedFlag = value; }

    TLineLimitEvent OnLineLimitExceeded;

    // Queues str and then LineEnd and tries to send. An empty str sends
    // nothing, not even the line end, and returns 0. Returns the number of
    // bytes of str plus those of LineEnd, or -1 when sending failed.
    int SendLine(std::string_view str);
    // The same, with str converted from UTF-8 to the given code page.
    int SendLine(std::string_view str, int codePage);

protected:
    // In line mode the length of the pending line; otherwise the platform's
    // readable count (bytes held in the line buffer are not counted).
    int GetRcvdCount() override;
    // Serves the pending line, or in plain mode the held bytes, before the
    // platform.
    int DoRecv(std::span<std::byte> buffer, int flags) override;
    // Line assembly and delivery; plain delivery when LineMode is off.
    bool TriggerDataAvailable(std::uint16_t errCode) override;
    void WndProc(TMessage& msg) override;
    // Delivers an unfinished last line (unless aborted), releases the
    // buffer, then fires OnSessionClosed through the layers below.
    void TriggerSessionClosed(std::uint16_t errCode) override;
    // Marks the held bytes as not to be delivered at the following close.
    void DoAbort(std::uint16_t errCode) override;

    virtual void TriggerLineLimitExceeded(int rcvdLength, bool& clearData);
    // Applies backspace and tab editing to the len bytes just received at
    // RcvdCnt; may lower RcvdCnt and change len so the line-end search
    // starts before every position an edit touched.
    virtual void EditLine(int& len);
    // Re-delivers held bytes after a LineMode switch.
    virtual void WMTriggerDataAvailable(TMessage& msg);

    // How many bytes the next receive takes from the line buffer rather than
    // from the platform (they were counted when they arrived).
    int LineBufferedCount() const;

private:
    void EnsureBufferSize(int size);
    // Runs OnDataAvailable for the pending line until it is read, line mode
    // goes off or the session ends; false when the session ended meanwhile.
    bool DeliverPendingLine(std::uint64_t session);
    // Runs OnDataAvailable in plain mode while bytes are held and the
    // handler reads; false when the session ended meanwhile.
    bool DeliverHeldBytes(std::uint64_t session);

    std::vector<char> FRcvdBuf; // FRcvBufSize is its size
    int FRcvdCnt = 0;
    std::string FLineEnd{kDefaultLineEnd};
    bool FLineMode = false;
    int FLineLength = 0;
    int FLineLimit = kDefaultLineLimit;
    bool FLineReceivedFlag = false;
    bool FLineFound = false;
    bool FLineClearData = false;
    bool FLineEcho = false;
    bool FLineEdit = false;
    // Counts sessions ended by TriggerSessionClosed: a delivery loop that
    // sees it change knows a handler closed the socket and the buffer is gone.
    std::uint64_t FSessionSeq = 0;
    // Nesting depth of delivery loops; a close from inside a handler does not
    // deliver the held bytes again.
    int FDeliveryDepth = 0;
    // Counts LineMode changes, so a delivery loop can tell a handler that
    // switched the mode from one that did nothing.
    std::uint64_t FModeSwitches = 0;
    // A read notification came in during a delivery and waits for the
    // posted re-delivery message.
    bool FReadDeferred = false;
};
