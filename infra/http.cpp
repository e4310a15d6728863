/*
 * Performs each HTTP request on a curl handle that is made and freed within send. The constructor
 * sets curl up and reads the CA files into a shared trust; send takes a snapshot of that trust,
 * turns away a bad URL, an unreadable extra CA file or a stopped client, and then runs the
 * transfer. The curl callbacks report through a Transfer on send's stack, which decides the stage
 * and text of a failure. The Base64 encoder for the Authorization value stands apart from all
 * this.
 */
#include "infra/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>

#include "infra/log.h"

namespace infra {

namespace {

void globalInit() {
    // Clients may be constructed on several threads, and curl's global set-up must not run twice
    // at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Prefers the bundle path built into curl, and falls back to the usual Debian location when curl
// names none.
std::string hostBundlePath() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->cainfo && *info->cainfo) return info->cainfo;
    return "/etc/ssl/certs/ca-certificates.crt";
}

struct Transfer {
    std::string body;
    std::size_t maxBody = 0;
    bool headersDone = false;
    bool tooLarge = false;
    const std::atomic<bool>* aborted = nullptr;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Checked before appending, so the body never grows past maxBody: with a limit of 10 and 8
    // bytes held, a chunk of 3 is refused whole, while a chunk of 2 still fits.
    if (t->body.size() + size * n > t->maxBody) {
        t->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    t->body.append(data, size * n);
    return size * n;
}

// curl calls this often while data moves and about once a second when idle, so an abort can take
// about that long to be noticed.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->aborted->load() ? 1 : 0;  // non-zero ends the transfer
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    // curl delivers one complete header line per call, so the blank line that ends the headers
    // arrives alone. From then on a failure counts as one of reading the reply.
    if (line == "\r\n" || line == "\n") t->headersDone = true;
    return size * n;
}

/// "Post", "Get": the method as the error texts name it.
std::string methodWord(const std::string& method) {
    std::string w;
    for (size_t i = 0; i < method.size(); ++i) {
        char c = method[i];
        if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        w += c;
    }
    return w;
}

/// Gives the TLS set-up of a transfer the trust's store (the library has loaded no CA file:
/// CURLOPT_CAINFO and CURLOPT_CAPATH are unset).
CURLcode useStore(CURL*, void* sslCtx, void* store) {
    // Takes a reference of its own; the context's empty store is freed.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options opts) : opts_(std::move(opts)) {
    globalInit();
    trust_.store(loadTrust(opts_.extraCaFile));
}

// Never returns null: a failure gives a Trust without a store, and its extraCaFile tells send
// whether to refuse the request or to leave curl's defaults in force.
std::shared_ptr<const HttpClient::Trust> HttpClient::loadTrust(const std::string& extraCaFile) {
    auto trust = std::make_shared<Trust>();
    trust->extraCaFile = extraCaFile;
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store) return trust;
    const bool hostOk = X509_STORE_load_file(store.get(), hostBundlePath().c_str()) == 1;
    const bool extraOk =
        extraCaFile.empty() || X509_STORE_load_file(store.get(), extraCaFile.c_str()) == 1;
    ERR_clear_error();  // what a failed load left, for no later call of this thread to see
    // When the extra file loads, an unreadable host bundle is tolerated and the store then trusts
    // the extra file alone.
    if (!extraOk || (!hostOk && extraCaFile.empty())) return trust;
    // As the library sets its own store: an intermediate in the store may end a chain.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    trust->store = std::move(store);
    return trust;
}

void HttpClient::replaceExtraCaFile(const std::string& extraCaFile) {
    // The new trust is put in place even when the file could not be read; requests then fail until
    // a readable file, or none, is given. The old store is freed when the last request holding it
    // ends.
    trust_.store(loadTrust(extraCaFile));
}

HttpResult HttpClient::send(const HttpRequest& req) const {
    const std::string shownUrl = maskAccessToken(req.url);
    const std::string prefix = methodWord(req.method) + " \"" + shownUrl + "\": ";
    // The whole text is masked, not just the URL, because curl's own message may repeat part of
    // the request.
    auto fail = [&](HttpStage stage, const std::string& why) {
        return HttpResult(Error(maskAccessToken(prefix + why), stage));
    };

    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    // The parsed form serves as a check only; the transfer gets the original string. With no flags
    // set, a URL without a scheme is refused.
    if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, req.url.c_str(), 0)) {
        return HttpResult(
            Error("parse \"" + shownUrl + "\": " + curl_url_strerror(uc), kHttpBuild));
    }
    // Held until the transfer ends: its TLS set-up takes the store from it.
    const std::shared_ptr<const Trust> trust = trust_.load();
    // Fails the request instead of quietly falling back to the host's store.
    if (!trust->extraCaFile.empty() && !trust->store) {
        return fail(kHttpSend, "cannot read the CA file " + trust->extraCaFile);
    }
    // Covers an abort made before the transfer starts; a later one is seen by onProgress. The flag
    // is never cleared, so an aborted client stays unusable.
    if (aborted_.load()) return fail(kHttpSend, "the service is stopping");

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail(kHttpBuild, "cannot make a transfer");
    CURL* h = curl.get();

    Transfer t;
    t.maxBody = opts_.maxBody;
    t.aborted = &aborted_;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // curl may support other schemes, such as file and ftp; they are refused here.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // An empty proxy string also makes curl ignore proxy settings from the environment, such as
    // http_proxy.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust->store) {
        // Unsetting both paths keeps curl from loading its own bundle for each transfer; useStore
        // then installs the shared store.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useStore);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust->store.get());
    }
    // curl_easy_setopt is variadic and reads a long here, so the cast is required.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.totalTimeout.count()));
    // Keeps curl from using signals for its time-outs, which would disturb a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Progress reports are off by default, and without them onProgress would not run and abortAll
    // could not end a transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    // Only the headers the bridge means to send: the library's own defaults are switched off.
    curl_slist* raw = nullptr;
    raw = curl_slist_append(raw, "Connection: close");
    // A name with no value removes curl's own header. Without the Expect line, curl could hold
    // back a larger body while it waits for a "100 Continue".
    raw = curl_slist_append(raw, "Accept:");
    raw = curl_slist_append(raw, "Expect:");
    bool hasContentType = false;
    for (const auto& hdr : req.headers) {
        raw = curl_slist_append(raw, hdr.c_str());
        if (hdr.rfind("Content-Type:", 0) == 0) hasContentType = true;
    }
    // Otherwise curl would label a POST body as a URL-encoded form.
    if (!hasContentType) raw = curl_slist_append(raw, "Content-Type:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
        // curl keeps the pointer without copying, so the body must live until the transfer ends. A
        // null pointer would make curl ask a read callback for the data, hence the empty array;
        // the explicit size lets a body contain NUL bytes.
        static const char empty[] = "";
        const char* data = req.body ? req.body->data() : empty;
        const size_t size = req.body ? req.body->size() : 0;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        // curl reports the refusals of onBody and onProgress only in general terms, so their real
        // reasons replace its text.
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (t.tooLarge) why = "reply body larger than " + std::to_string(opts_.maxBody) + " bytes";
        if (rc == CURLE_ABORTED_BY_CALLBACK) why = "the service is stopping";
        return fail(t.headersDone ? kHttpRead : kHttpSend, why);
    }
    // Any HTTP status counts as a reply, 404 and 500 included, and a redirect is returned rather
    // than followed.
    return HttpReply{static_cast<int>(status), std::move(t.body)};
}

std::string basicAuthorization(const std::string& user, const std::string& password) {
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + password;
    std::string out = "Basic ";
    size_t i = 0;
    // Three bytes make 24 bits, written as four 6-bit indices. The casts to unsigned char keep
    // bytes from 0x80 up from spreading their sign over the others.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        // Two bytes left over give three characters and one pad: user "a" with an empty password
        // is "a:", bytes 61 3A, indices 24, 19 and 40, so "YTo=".
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace infra
