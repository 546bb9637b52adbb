/*
 * Two stateless lookups for socket errors: one folds errno values into the engine's codes, the
 * other gives a code a fixed English text. A result of the first can be passed to the second,
 * which names only some of the codes and answers the rest with a general text.
 */
#include "platform/net/SocketError.h"

#include <cerrno>

namespace vs {

// Several errno values share one code, so the mapping cannot be reversed. An unlisted value
// becomes kSockInvalid rather than 0, so a failure is not mistaken for success.
int SocketErrorFromErrno(int err)
{
    switch (err) {
    case 0: return kSockOk;
    case EINTR: return kSockInterrupted;
    case EBADF: return kSockBadHandle;
    case EACCES: case EPERM: return kSockAccess;
    case EFAULT: return kSockFault;
    case EINVAL: return kSockInvalid;
    case EMFILE: case ENFILE: return kSockTooMany;
    // On Linux EWOULDBLOCK has the same value, and a second label for it would not compile.
    case EAGAIN: return kSockWouldBlock;
    case EINPROGRESS: case EALREADY: return kSockInProgress;
    case ENOTSOCK: return kSockNotSocket;
    case EMSGSIZE: return kSockMsgSize;
    case EAFNOSUPPORT: return kSockAfNoSupport;
    case EADDRINUSE: return kSockAddrInUse;
    case EADDRNOTAVAIL: return kSockAddrNotAvail;
    case ENETDOWN: return kSockNetDown;
    case ENETUNREACH: return kSockNetUnreach;
    case ECONNABORTED: return kSockConnAborted;
    case ECONNRESET: case EPIPE: return kSockConnReset;
    case ENOBUFS: case ENOMEM: return kSockNoBuffers;
    case EISCONN: return kSockIsConn;
    case ENOTCONN: return kSockNotConn;
    case ESHUTDOWN: return kSockShutdown;
    case ETIMEDOUT: return kSockTimedOut;
    case ECONNREFUSED: return kSockConnRefused;
    case EHOSTUNREACH: case EHOSTDOWN: return kSockHostUnreach;
    default: return kSockInvalid;
    }
}

// Returns string literals, so the caller frees nothing. The host lookup codes appear only here, as
// no errno maps to them above.
const char* SocketErrorText(int code)
{
    switch (code) {
    case kSockOk: return "No error";
    case kSockWouldBlock: return "Operation would block";
    case kSockAfNoSupport: return "Address family not supported";
    case kSockAddrInUse: return "Address already in use";
    case kSockAddrNotAvail: return "Address not available";
    case kSockNetUnreach: return "Network is unreachable";
    case kSockConnAborted: return "Connection aborted";
    case kSockConnReset: return "Connection reset by peer";
    case kSockNotConn: return "Socket is not connected";
    case kSockTimedOut: return "Connection timed out";
    case kSockConnRefused: return "Connection refused";
    case kSockHostUnreach: return "Host is unreachable";
    case kSockHostNotFound: return "Host not found";
    case kSockTryAgain: return "Host not found, try again";
    case kSockNoData: return "No address for this name";
    case kSockAccess: return "Permission denied";
    case kSockTooMany: return "Too many open sockets";
    // Codes such as kSockInterrupted and kSockNoBuffers end here too.
    default: return "Socket error";
    }
}

} // namespace vs
