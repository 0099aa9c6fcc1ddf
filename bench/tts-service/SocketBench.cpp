// Round trips over the speech service's socket protocol.
//
//   cmake -S . -B build-bench -G Ninja -DTESSARIL_BUILD_BENCH=ON && ninja -C build-bench tts_socket_bench
//   ./build-bench/bench/tts-service/tts_socket_bench --benchmark_min_time=6
//
// Use a long minimum time: the first transfers of 80 MiB pay for fresh pages on both sides (several
// hundred milliseconds each on these machines) and only later ones show the socket's throughput.
//
// FrameRoundTrip: a peer thread answers each frame like the service does (reply frame with the body
// size asked for): an 80 MiB audio reply, and a 16 MiB request payload with a short reply.
// ServicePayload: the real service process, "health.get" carrying a 16 MiB payload (the router copies
// it once) through the client library.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tts-service/client/TtsClient.hpp"
#include "tts-service/wire.h"

namespace {

void echoPeer(int sock, uint64_t replyBytes) {
    std::string body(replyBytes, 'a');
    for (;;) {
        tts_frame f;
        if (tts_frame_receive(sock, &f, kTtsMaxReplyBody) != 0) {
            shutdown(sock, SHUT_RDWR);
            return;
        }
        tts_frame_send(sock, TTS_FRAME_REPLY, f.header.request_id, "{\"status\":200}", 14, body.data(),
                       body.size(), nullptr, 0);
        tts_frame_free(&f);
    }
}

void FrameRoundTrip(benchmark::State& state) {
    uint64_t requestBytes = (uint64_t)state.range(0), replyBytes = (uint64_t)state.range(1);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    tts_socket_tune(sv[0]);
    tts_socket_tune(sv[1]);
    std::thread peer(echoPeer, sv[1], replyBytes);
    std::string payload(requestBytes, 'p');
    std::string meta = "{\"op\":\"session.audio\",\"resource_id\":\"x/seg000000\"}";
    uint64_t id = 0;
    for (auto _ : state) {
        tts_frame_send(sv[0], TTS_FRAME_REQUEST, ++id, meta.data(), (uint32_t)meta.size(), payload.data(),
                       payload.size(), nullptr, 0);
        tts_frame f;
        if (tts_frame_receive(sv[0], &f, kTtsMaxReplyBody) != 0) std::abort();
        benchmark::DoNotOptimize(f.body);
        tts_frame_free(&f);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(requestBytes + replyBytes));
    shutdown(sv[0], SHUT_RDWR);
    peer.join();
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(FrameRoundTrip)
    ->Args({64, 80ll << 20})
    ->Args({16ll << 20, 64})
    ->Args({80ll << 20, 64})
    ->Args({64, 16ll << 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void ServicePayload(benchmark::State& state) {
    char runtime[] = "/tmp/tts-bench-XXXXXX";
    if (!mkdtemp(runtime)) std::abort();
    tessaril::tts::SpawnOptions o;
    o.executable = TTS_SERVICE_EXECUTABLE;
    o.arguments = {"--mock"};
    o.environment = {{"XDG_RUNTIME_DIR", runtime}, {"XDG_CACHE_HOME", std::string(runtime) + "/cache"}};
    auto client = tessaril::tts::TtsClient::spawn(o);
    if (!client) std::abort();
    std::string payload((size_t)state.range(0), ' ');
    for (auto _ : state) {
        tessaril::tts::Reply r = client->call("health.get", "", payload);
        if (r.status != 200) std::abort();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    client.reset();
    std::string cmd = std::string("rm -rf ") + runtime;
    if (system(cmd.c_str()) != 0) {
    }
}
BENCHMARK(ServicePayload)->Arg(16ll << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
