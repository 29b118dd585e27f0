#pragma once
// DecodeChunkedBody: walks a chunked request body, chunk by chunk, so that
// the connection can read it and drop it without ever taking a byte of the
// next request.
//
//   1a;ext=v CRLF            chunk size in hex, optional extensions
//   <0x1a bytes of data> CRLF
//   0 CRLF                   the last chunk
//   Trailer: value CRLF      optional trailer fields
//   CRLF                     the end of the body
//
// A bare LF ends a line as well as CR LF, as in the request head. The
// decoder keeps its position in TChunkedBodyState, so the body may arrive
// in pieces of any size; each call consumes what it can of the bytes given.
// A size line longer than kMaxChunkSizeLine, trailers beyond
// kMaxChunkedTrailerSize, a size beyond 63 bits, NUL or a stray CR are
// refused with 400.

#include "http/http_parse_result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t kMaxChunkSizeLine = 4096;
inline constexpr std::size_t kMaxChunkedTrailerSize = 65536;

struct TChunkedBodyState
{
    enum class TPhase { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done };
    TPhase Phase = TPhase::Size;
    std::uint64_t ChunkSize = 0;      // while reading a size line
    std::uint64_t ChunkRemaining = 0; // data bytes left in this chunk
    bool SawDigit = false;
    std::size_t LineBytes = 0; // bytes of the current size or trailer line
    std::size_t TrailerBytes = 0;
    std::uint64_t DataBytes = 0; // chunk data seen so far, in total
};

// Consumes bytes from the start of the input. Complete: the body ended
// after Consumed bytes (the rest belongs to the next request). NeedMore: all
// of the input was consumed. Error: ErrorStatus is 400, and the body cannot
// be read any further.
[[nodiscard]] TParseResult DecodeChunkedBody(std::string_view bytes, TChunkedBodyState& state);
