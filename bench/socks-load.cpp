// socks-load: new connections per second through a SOCKS proxy (or straight
// to a TCP relay or the origin): each request opens a connection, does the
// SOCKS handshake when asked, sends one HTTP/1.0 GET and reads the answer to
// its end. Blocking threads, each with its own connection at a time.
//
// usage: socks-load MODE PROXY_PORT TARGET_PORT THREADS SECONDS
//   MODE: socks5, socks4 or plain (no handshake: a TCP relay or the origin)
// Prints the requests per second, the failures and the requests done.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};
std::atomic<long> g_done{0}, g_failed{0};

bool SendAll(int fd, const void* p, size_t n)
{
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        c += k;
        n -= size_t(k);
    }
    return true;
}

bool RecvExact(int fd, void* p, size_t n)
{
    char* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t k = recv(fd, c, n, 0);
        if (k <= 0)
            return false;
        c += k;
        n -= size_t(k);
    }
    return true;
}

bool One(const std::string& mode, uint16_t proxyPort, uint16_t targetPort, const std::string& get)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(proxyPort);
    sa.sin_addr.s_addr = htonl(0x7f000002); // proxies are reached on 127.0.0.2
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    unsigned char buf[16384];
    if (ok && mode == "socks5") {
        unsigned char greet[] = {5, 1, 0};
        unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(targetPort >> 8), uint8_t(targetPort)};
        ok = SendAll(fd, greet, 3) && RecvExact(fd, buf, 2) && buf[1] == 0 && SendAll(fd, req, sizeof req) &&
             RecvExact(fd, buf, 10) && buf[1] == 0;
    } else if (ok && mode == "socks4") {
        unsigned char req[] = {4, 1, uint8_t(targetPort >> 8), uint8_t(targetPort), 127, 0, 0, 1, 0};
        ok = SendAll(fd, req, sizeof req) && RecvExact(fd, buf, 8) && buf[1] == 90;
    }
    ok = ok && SendAll(fd, get.data(), get.size());
    size_t total = 0;
    while (ok) {
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k < 0)
            ok = false;
        if (k <= 0)
            break;
        total += size_t(k);
    }
    close(fd);
    return ok && total > 12;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: socks-load socks5|socks4|plain PROXY_PORT TARGET_PORT THREADS SECONDS\n");
        return 2;
    }
    std::string mode = argv[1];
    uint16_t proxyPort = uint16_t(std::atoi(argv[2])), targetPort = uint16_t(std::atoi(argv[3]));
    int threads = std::atoi(argv[4]);
    int seconds = std::atoi(argv[5]);
    std::string get = "GET /small.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            while (!g_stop.load(std::memory_order_relaxed)) {
                if (One(mode, proxyPort, targetPort, get))
                    g_done.fetch_add(1, std::memory_order_relaxed);
                else
                    g_failed.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    g_stop = true;
    for (auto& t : pool)
        t.join();
    std::printf("%.0f %ld %ld\n", double(g_done.load()) / seconds, g_failed.load(), g_done.load());
    return 0;
}
