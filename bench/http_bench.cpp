// The cost of one platform request: the HTTP client's POST of a control record to the simulator
// over TLS on loopback, on a connection of its own (as every request of the bridge), trusting
// the host's CA bundle and the test CA. Beside it, in the same run, a bare libcurl POST that
// trusts the test CA alone: the least a fresh TLS connection costs here.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "infra/http.h"
#include "tests/support/support.h"

namespace {

using vt::test::pki;

constexpr const char* kControl =
    R"({"devices":"dev-0001","class":"audio","index":0,"states":{"audioVol":40}})";

/// The simulator with the test PKI's server certificate, made once for every benchmark.
const sim::PlatformSim& platform() {
    static const sim::PlatformSim p(vt::test::simOptions());
    return p;
}

std::string controlUrl() {
    return platform().baseUrl() + "/api/device/control";
}

void BM_PlatformRequest(benchmark::State& state) {
    infra::HttpClient::Options o;
    o.extraCaFile = pki().caFile;
    infra::HttpClient http(o);
    const infra::HttpRequest req{
        "POST", controlUrl(), {"Content-Type: application/json"}, std::string(kControl)};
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
    const std::string url = controlUrl();
    for (auto _ : state) {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_CAINFO, pki().caFile.c_str());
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
