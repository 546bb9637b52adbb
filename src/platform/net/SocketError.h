#pragma once
// Socket error codes. The engine compares the values of the original socket
// library (would block 10035, address in use 10048, ...), so errno values are
// mapped onto them in one place.
namespace vs {

enum SocketError : int {
    kSockOk = 0,
    kSockInterrupted = 10004,
    kSockBadHandle = 10009,
    kSockAccess = 10013,
    kSockFault = 10014,
    kSockInvalid = 10022,
    kSockTooMany = 10024,
    kSockWouldBlock = 10035,
    kSockInProgress = 10036,
    kSockNotSocket = 10038,
    kSockMsgSize = 10040,
    kSockAfNoSupport = 10047,
    kSockAddrInUse = 10048,
    kSockAddrNotAvail = 10049,
    kSockNetDown = 10050,
    kSockNetUnreach = 10051,
    kSockConnAborted = 10053,
    kSockConnReset = 10054,
    kSockNoBuffers = 10055,
    kSockIsConn = 10056,
    kSockNotConn = 10057,
    kSockShutdown = 10058,
    kSockTimedOut = 10060,
    kSockConnRefused = 10061,
    kSockHostUnreach = 10065,
    kSockHostNotFound = 11001,
    kSockTryAgain = 11002,
    kSockNoData = 11004,
};

int SocketErrorFromErrno(int err);
const char* SocketErrorText(int code);

} // namespace vs
