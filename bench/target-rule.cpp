// target-rule: the cost of the target rule on the connect path, per call,
// with the system's own interface list: a LAN client to a remote server on a
// port the program also listens on (the case that reads the address list),
// to a port it does not listen on, and a loopback client.
//
// usage: target-rule [CALLS]   (default 2000000)
#include "proxy/TargetRule.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

sockaddr_in Addr(const char* text, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

double NsPerCall(const vs::TargetScope& scope, const sockaddr_in& to, long calls, int* refused)
{
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i)
        *refused += vs::TargetRefused(reinterpret_cast<const sockaddr*>(&to), sizeof to, scope);
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / double(calls);
}

} // namespace

int main(int argc, char** argv)
{
    long calls = argc > 1 ? std::atol(argv[1]) : 2000000;
    vs::OwnAddresses own;
    uint16_t ports[20] = {80, 23, 110, 21, 25, 119, 70, 1080, 0, 6667, 7070};
    sockaddr_in local = Addr("192.168.1.1", 80);
    vs::TargetScope scope;
    scope.localEnd = reinterpret_cast<const sockaddr*>(&local);
    scope.localLen = sizeof local;
    scope.listening = ports;
    scope.listeningCount = 20;
    scope.own = &own;
    scope.now = std::chrono::steady_clock::now();
    int refused = 0;
    std::printf("LAN client, remote server on a listened port: %.1f ns\n",
                NsPerCall(scope, Addr("93.184.216.34", 80), calls, &refused));
    std::printf("LAN client, remote server on another port:   %.1f ns\n",
                NsPerCall(scope, Addr("93.184.216.34", 8443), calls, &refused));
    scope.clientOnLoopback = true;
    local = Addr("127.0.0.1", 80);
    std::printf("loopback client:                             %.1f ns\n",
                NsPerCall(scope, Addr("127.0.0.1", 8080), calls, &refused));
    return refused == 0 ? 0 : 1;
}
