// DecodeChunkedBody: the chunked transfer coding of request bodies.

#include "http/http_chunked_body.h"

#include "util/text.h"

#include <algorithm>
#include <limits>

namespace {

constexpr int kBadRequest = 400;

} // namespace

TParseResult DecodeChunkedBody(std::string_view bytes, TChunkedBodyState& state)
{
    using TPhase = TChunkedBodyState::TPhase;
    // Chunk sizes are kept unsigned but capped at the largest signed 64-bit value.
    constexpr std::uint64_t kMaxChunk = std::numeric_limits<std::int64_t>::max();
    const TParseResult error{TParseStatus::Error, 0, kBadRequest};

    // Moves the finished size into ChunkRemaining and clears the per-line counters; a size of zero
    // is the last chunk. Clearing LineBytes here is what lets Trailer recognise an empty first
    // line.
    const auto endSizeLine = [&state]() {
        state.LineBytes = 0;
        state.SawDigit = false;
        state.ChunkRemaining = state.ChunkSize;
        state.ChunkSize = 0;
        state.Phase = state.ChunkRemaining == 0 ? TPhase::Trailer : TPhase::Data;
    };

    std::size_t pos = 0;
    // Stopping at Done leaves the bytes after the body unconsumed, for the next request.
    while (pos < bytes.size() && state.Phase != TPhase::Done) {
        if (state.Phase == TPhase::Data) {
            // Data is taken as one run, not a byte per pass, and skips the NUL check below; with
            // 26 bytes left in the chunk and 10 in the input, 10 are taken and 16 wait for the
            // next call.
            const std::uint64_t take =
                std::min<std::uint64_t>(state.ChunkRemaining, bytes.size() - pos);
            pos += static_cast<std::size_t>(take);
            state.ChunkRemaining -= take;
            state.DataBytes += take;
            if (state.ChunkRemaining == 0)
                state.Phase = TPhase::DataCr;
            continue;
        }

        const char c = bytes[pos];
        if (c == '\0')
            return error;
        switch (state.Phase) {
        case TPhase::Size:
        case TPhase::Extension:
            // Extension bytes count toward the same line limit as the size digits.
            if (++state.LineBytes > kMaxChunkSizeLine)
                return error;
            if (c == '\r' || c == '\n') {
                if (!state.SawDigit)
                    return error;
                if (c == '\r')
                    state.Phase = TPhase::SizeLf;
                else
                    endSizeLine();
            } else if (state.Phase == TPhase::Size && HexDigitValue(c) >= 0) {
                const auto digit = static_cast<std::uint64_t>(HexDigitValue(c));
                // Refuses any digit that would push the size past kMaxChunk: after fifteen 'f'
                // digits the size is 2^60-1, above (2^63-1-15)/16 = 2^59-1, so a sixteenth is
                // refused.
                if (state.ChunkSize > (kMaxChunk - digit) / 16)
                    return error;
                state.ChunkSize = state.ChunkSize * 16 + digit;
                state.SawDigit = true;
            } else if (state.SawDigit && (c == ';' || c == ' ' || c == '\t')) {
                // Extensions carry nothing this server uses; they are skipped.
                state.Phase = TPhase::Extension;
            } else if (state.Phase != TPhase::Extension) {
                // A size line that does not start with a hex digit, or a size followed by anything
                // but a hex digit, a separator or a line end (as in "1g"), is refused; after a
                // separator every other byte is skipped.
                return error;
            }
            break;
        case TPhase::SizeLf:
            if (c != '\n')
                return error;
            endSizeLine();
            break;
        case TPhase::DataCr:
            // The data must be followed by CR LF or a bare LF before the next size line.
            if (c == '\r')
                state.Phase = TPhase::DataLf;
            else if (c == '\n')
                state.Phase = TPhase::Size;
            else
                return error;
            break;
        case TPhase::DataLf:
            if (c != '\n')
                return error;
            state.Phase = TPhase::Size;
            break;
        case TPhase::Trailer:
            // TrailerBytes counts every trailer byte, line ends included, across calls.
            if (++state.TrailerBytes > kMaxChunkedTrailerSize)
                return error;
            if (c == '\r') {
                state.Phase = TPhase::TrailerLf;
            } else if (c == '\n') {
                // An empty line ends the trailers; a full one is dropped.
                state.Phase = state.LineBytes == 0 ? TPhase::Done : TPhase::Trailer;
                state.LineBytes = 0;
            } else {
                ++state.LineBytes;
            }
            break;
        case TPhase::TrailerLf:
            if (c != '\n')
                return error;
            // The CR was already counted above; this counts its LF.
            ++state.TrailerBytes;
            state.Phase = state.LineBytes == 0 ? TPhase::Done : TPhase::Trailer;
            state.LineBytes = 0;
            break;
        // Data is handled before the switch and Done ends the loop, so these cases do nothing.
        case TPhase::Data:
        case TPhase::Done:
            break;
        }
        ++pos;
    }
    // pos then stands just past the LF of the empty line that ends the body.
    if (state.Phase == TPhase::Done)
        return {TParseStatus::Complete, pos, 0};
    return {TParseStatus::NeedMore, pos, 0};
}
