// vs-bench-proxy: the engine document with the ProxyEngine and nothing else,
// HTTP proxy on one port, for load measurements.
//
// usage: vs-bench-proxy HOME PORT [audit] [cache=KB] [socks=PORT]
//   audit: the audit file HOME/audit.log is on (the clients' rights decide
//   what is recorded); without it there is no audit file.
//   cache=KB: the page cache on, with that size limit (pages up to a tenth of it)
//   socks=PORT: the SOCKS port listens too (bench/idle-memory)
#include "cache/PageCache.h"
#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Reactor.h"
#include "platform/registry/RegistryStore.h"
#include "proxy/ProxyEngine.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    bool audit = false;
    long cacheKb = -1;
    long socksPort = 0;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "audit")
            audit = true;
        else if (arg.rfind("cache=", 0) == 0)
            cacheKb = std::strtol(arg.c_str() + 6, nullptr, 10);
        else if (arg.rfind("socks=", 0) == 0)
            socksPort = std::strtol(arg.c_str() + 6, nullptr, 10);
        else
            argc = 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: vs-bench-proxy HOME PORT [audit] [cache=KB] [socks=PORT]\n");
        return 2;
    }
    std::string home = argv[1];
    uint16_t port = uint16_t(std::atoi(argv[2]));
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);

    vs::Reactor reactor;
    reactor.BindToCurrentThread();
    vs::RegistryStore registry(home + "/registry.reg");
    registry.Load();
    auto doc = std::make_unique<vs::EngineDoc>(reactor, registry, home);
    doc->LoadConfiguration();
    vs::Configuration& c = doc->Config();
    for (auto& p : c.protocols)
        p.listenPort = 0;
    c.protocols[0].listenPort = port;
    for (auto& p : c.protocols)
        if (socksPort > 0 && (p.type & vs::kProtoSocks) && !(p.type & vs::kProtoReversed)) {
            p.listenPort = uint32_t(socksPort);
            break;
        }
    if (audit)
        vs::CopyField(c.logFilePath, home + "/audit.log");
    else
        c.logFilePath[0] = '\0';
    // Every load client is on one address: its share must not refuse the idle-memory run.
    c.maxPerClient = 100000;
    c.cacheFlags = 0;
    if (cacheKb > 0) {
        c.cacheFlags = vs::kCacheUse | vs::kCacheAddNew;
        c.cacheSizeKb = uint32_t(cacheKb);
    }
    doc->SaveConfiguration();
    doc->SetCacheFactory(vs::CreatePageCache);
    doc->SetProxy(std::make_unique<vs::ProxyEngine>(*doc));
    doc->StartEngine();
    // An empty configured path means the default file in the home, not none.
    if (!audit)
        doc->Audit().SetPath("");
    vs::EngineFrame frame(*doc);
    frame.Create(true);

    int sfd = signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
    reactor.Add(sfd, vs::Reactor::kReadable, [&](uint32_t) { reactor.Stop(); });
    reactor.Run();
    reactor.Remove(sfd);
    close(sfd);
    frame.Destroy();
    doc->Shutdown();
    return 0;
}
