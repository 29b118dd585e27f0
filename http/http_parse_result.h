#pragma once
// The outcome of a parser of client input. A parser of this family is a pure
// function over the bytes received so far: it does no I/O, throws nothing,
// and answers one of three things.
//
//   Complete  the message part is whole; Consumed counts its bytes
//   NeedMore  nothing wrong so far, but the part is not whole yet
//   Error     the input can never become valid; ErrorStatus is the HTTP
//             status to answer with before closing the connection

#include <cstddef>

enum class TParseStatus { Complete, NeedMore, Error };

struct TParseResult
{
    TParseStatus Status = TParseStatus::NeedMore;
    std::size_t Consumed = 0;
    int ErrorStatus = 0;
};
