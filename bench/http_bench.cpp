// The cost of one platform request: the HTTP client's POST of a control record to the simulator
// over TLS on loopback, on a connection of its own (as every request of the bridge), trusting
// the host's CA bundle and the test CA. Beside it, in the same run, a bare libcurl POST that
// trusts the test CA alone: the least a fresh TLS connection costs here.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "infra/http.h"
#include "tools/sim/platform_sim.h"
#include "tools/sim/test_pki.h"

namespace {

constexpr const char* kControl =
    R"({"devices":"dev-0001","class":"audio","index":0,"states":{"audioVol":40}})";

struct Platform {
    sim::TestPki pki;
    std::unique_ptr<sim::PlatformSim> sim;

    Platform() : pki(sim::TestPki::create(makeDir())) {
        sim::PlatformSim::Options o;
        o.certFile = pki.certFile;
        o.keyFile = pki.keyFile;
        sim = std::make_unique<sim::PlatformSim>(o);
    }
    static std::string makeDir() {
        std::string dir = "/tmp/vt-bench-XXXXXX";
        if (!mkdtemp(dir.data())) std::abort();
        return dir;
    }
    std::string url() const { return sim->baseUrl() + "/api/device/control"; }
};

Platform& platform() {
    static Platform p;
    return p;
}

void BM_PlatformRequest(benchmark::State& state) {
    infra::HttpClient::Options o;
    o.extraCaFile = platform().pki.caFile;
    infra::HttpClient http(o);
    const infra::HttpRequest req{
        "POST", platform().url(), {"Content-Type: application/json"}, std::string(kControl)};
    for (auto _ : state) {
        auto res = http.send(req);
        if (!res.ok()) {
            state.SkipWithError(res.error().text().c_str());
            return;
        }
    }
}
BENCHMARK(BM_PlatformRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

void BM_BareCurlPost(benchmark::State& state) {
    const std::string url = platform().url();
    for (auto _ : state) {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_CAINFO, platform().pki.caFile.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, kControl);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        const CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        if (rc != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(rc));
            return;
        }
    }
}
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
