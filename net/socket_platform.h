#pragma once
// The socket platform layer: the small set of socket operations the socket
// core relies on, written over POSIX sockets. Its four parts:
//   socket_errors   Winsock error numbers, their texts, ESocketException;
//   socket_calls    the system-call wrappers and the owning socket handle;
//   socket_notify   the readiness notifications, emulated over epoll;
//   socket_address  address texts and their resolution.

#include "net/socket_address.h"
#include "net/socket_calls.h"
#include "net/socket_errors.h"
#include "net/socket_notify.h"
