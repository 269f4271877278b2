// A Kubernetes-style HTTPS API server for tests and demos. It serves /version,
// the KubernetesRelease and OSImage collections and single objects as the API
// server's JSON, answers errors with Status objects, authenticates clients by
// certificate (against --client-ca), bearer token or basic auth, and can be told
// to misbehave (--fault) so that clients' error paths can be exercised, as an
// attacker's server would (endless or huge bodies, trickling, stalling,
// failures dressed as success, terminal controls in messages).
//
//   kube-api-server --cert server.crt --key server.key --client-ca ca.crt
//       --token T --denied-token D --data objects.json --generate-releases 5000
//
// It listens on 127.0.0.1 only and prints "listening on 127.0.0.1:PORT" on
// standard output once it accepts connections (--port 0 picks a free port).
// Each request is logged on standard error as "METHOD PATH auth=KIND".
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"

using nlohmann::ordered_json;

namespace {

// Filled from the command line in main; plain turns off both TLS and authentication.
struct Options {
  std::string cert, key, clientCA;
  // A denied token is recognised but answered with 403, while an unknown token gets 401.
  std::set<std::string> tokens, deniedTokens;
  std::set<std::string> basic;  // "user:pass"
  std::string dataFile;
  // Generated items are added on top of any loaded from --data.
  int generateReleases = 0;
  int port = 0;
  bool plain = false;
  // none | 500 | malformed | stall | deny | unauthorized, and the hostile ones:
  // endless | huge-length | trickle | status-in-200 | controls | flood
  std::string fault = "none";
  // Number of releases the flood fault streams.
  int floodItems = 1000000;  // releases of the flood list
  std::string faultPath;        // only paths containing this text misbehave
  int stallSeconds = 10;
  // Reported as gitVersion by /version.
  std::string gitVersion = "v1.30.2";
};

// One served collection. Items are fixed after start-up, so the unfiltered list is serialised
// once. index maps metadata.name to a position, and when two items share a name the later one
// wins.
struct Resource {
  std::string group, version, plural, kind, listKind;
  std::vector<ordered_json> items;
  std::string listBody;                 // serialised once
  std::map<std::string, size_t> index;  // name -> position
};

// Exits with status 2 when the file cannot be read or exceeds fs::kMaxDocumentBytes.
std::string readFile(const std::string& path) {
  auto data = fs::ReadFile(path, fs::kMaxDocumentBytes);
  if (!data) {
    std::cerr << "kube-api-server: " << data.error().Message() << "\n";
    std::exit(2);
  }
  return std::move(*data);
}

// Builds the Status object the API server returns on failure; ordered_json keeps keys in insertion
// order, details appear only when given, and code comes last.
ordered_json status(int code, const std::string& reason, const std::string& message,
                    const ordered_json& details = nullptr) {
  ordered_json s = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", ordered_json::object()},
                    {"status", "Failure"}, {"message", message}, {"reason", reason}};
  if (!details.is_null()) s["details"] = details;
  s["code"] = code;
  return s;
}

// The HTTP status and the code in the body are always the same value.
void sendStatus(httplib::Response& res, int code, const std::string& reason, const std::string& message,
                const ordered_json& details = nullptr) {
  res.status = code;
  res.set_content(status(code, reason, message, details).dump(), "application/json");
}

// Releases that look like the ones a real cluster offers: several minor lines,
// mixed compatibility, some deactivated, each with OS images, packages and
// conditions, about 800 bytes of JSON each.
std::vector<ordered_json> generateReleases(int n, const std::vector<std::string>& osImageNames) {
  std::vector<ordered_json> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // minor cycles through 24..31, patch advances every 8 items up to 19, and build every 160. For
    // example, i = 170 gives minor 26, patch 1, build 2, so "v1.26.1+kr.2" and the name
    // "v1.26.1---kr.2". Since i = 160·(build-1) + 8·patch + (minor-24), every name is unique.
    int minor = 24 + i % 8;
    int patch = (i / 8) % 20;
    int build = i / 160 + 1;
    std::string version = "v1." + std::to_string(minor) + "." + std::to_string(patch) + "+kr." + std::to_string(build);
    // Kubernetes object names cannot contain '+', so the name uses "---" where the version has
    // '+'.
    std::string name = "v1." + std::to_string(minor) + "." + std::to_string(patch) + "---kr." + std::to_string(build);
    // Every fifth item (i % 5 == 3) is incompatible and every seventh (i % 7 == 6) gets the
    // deactivated label.
    bool compatible = i % 5 != 3;
    bool deactivated = i % 7 == 6;
    ordered_json labels = {{"kr.ostrel.com/minor", "1." + std::to_string(minor)}, {"os-ubuntu", ""}};
    if (deactivated) labels["deactivated"] = "true";
    ordered_json osImages = ordered_json::array();
    // Up to three images, rotated by i: with four names, i = 1 takes names 1, 2 and 3, and i = 2
    // takes 2, 3 and 0.
    for (size_t k = 0; k < 3 && k < osImageNames.size(); ++k)
      osImages.push_back({{"name", osImageNames[(static_cast<size_t>(i) + k) % osImageNames.size()]}});
    ordered_json packages = ordered_json::array();
    for (const char* p : {"antrea", "kapp-controller", "metrics-server"})
      packages.push_back({{"name", std::string(p) + ".kr." + std::to_string(minor)}});
    // creationTimestamp cycles through days 1 to 9; the uid suffix has 12 digits while i stays
    // below 900000000000.
    out.push_back({
        {"apiVersion", "kubernetes.ostrel.com/v1alpha1"},
        {"kind", "KubernetesRelease"},
        {"metadata",
         {{"creationTimestamp", "2026-03-0" + std::to_string(1 + i % 9) + "T10:15:30Z"},
          {"generation", 1},
          {"labels", labels},
          {"name", name},
          {"resourceVersion", std::to_string(100000 + i)},
          {"uid", "6f9b7c3e-0000-4000-8000-" + std::to_string(100000000000LL + i)}}},
        {"spec",
         {{"bootstrapPackages", packages},
          {"kubernetes",
           {{"coredns", {{"imageTag", "v1.10.1_kr.1"}}},
            {"etcd", {{"imageTag", "v3.5.9_kr.2"}}},
            {"imageRepository", "registry.example.com/kr"},
            {"pause", {{"imageTag", "3.9"}}},
            {"version", "v1." + std::to_string(minor) + "." + std::to_string(patch) + "+kr.1"}}},
          {"osImages", osImages},
          {"version", version}}},
        {"status",
         {{"conditions",
           {{{"lastTransitionTime", "2026-03-01T10:16:00Z"}, {"status", "True"}, {"type", "Ready"}},
            {{"lastTransitionTime", "2026-03-01T10:16:00Z"},
             {"status", compatible ? "True" : "False"},
             {"type", "Compatible"}},
            {{"lastTransitionTime", "2026-03-01T10:16:00Z"},
             {"message", i % 3 == 0 ? "legacy" : ""},
             {"status", "True"},
             {"type", "Type"}}}}}},
    });
    // An initializer list cannot leave a key out conditionally, so the empty message on the third
    // condition is erased afterwards; only every third item keeps it.
    if (out.back()["status"]["conditions"][2]["message"] == "") out.back()["status"]["conditions"][2].erase("message");
  }
  return out;
}

// Four fixed images named "os-NAME-VERSION-ARCH" with resourceVersion 200 to 203.
std::vector<ordered_json> generateOSImages() {
  std::vector<ordered_json> out;
  struct OS { const char* type; const char* name; const char* version; const char* arch; };
  const OS oses[] = {{"linux", "ubuntu", "22.04", "amd64"},
                     {"linux", "photon", "5", "amd64"},
                     {"windows", "windows", "2019", "amd64"},
                     {"linux", "ubuntu", "22.04", "arm64"}};
  int i = 0;
  for (const auto& os : oses) {
    out.push_back({{"apiVersion", "run.kavina.ostrel.com/v1alpha3"},
                   {"kind", "OSImage"},
                   {"metadata", {{"name", std::string("os-") + os.name + "-" + os.version + "-" + os.arch},
                                 {"resourceVersion", std::to_string(200 + i++)}}},
                   {"spec",
                    {{"image", {{"ref", {{"name", std::string(os.name) + "-node"}, {"version", "1.0"}}},
                                {"type", "ova"}}},
                     {"kubernetesVersion", "v1.30.2+kr.1"},
                     {"os", {{"arch", os.arch}, {"name", os.name}, {"type", os.type}, {"version", os.version}}}}}});
  }
  return out;
}

// Tries, in order, a client certificate that passed verification, then a Bearer token, then Basic
// credentials. It returns "" when none is accepted, and sets *denied only for a denied token.
std::string authKind(const httplib::Request& req, const Options& o, bool* denied) {
  *denied = false;
  if (req.ssl) {
    X509* peer = SSL_get1_peer_certificate(req.ssl);
    if (peer) {
      // Only a verification result of X509_V_OK counts; otherwise the Authorization header
      // decides.
      bool ok = SSL_get_verify_result(req.ssl) == X509_V_OK;
      char cn[256] = {0};
      // The common name is copied into 256 bytes and cut off if longer.
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      X509_free(peer);
      if (ok) return std::string("cert:") + cn;
    }
  }
  std::string authz = req.get_header_value("Authorization");
  if (authz.rfind("Bearer ", 0) == 0) {
    std::string t = authz.substr(7);
    // Checked before the accepted set, so a token listed in both is denied.
    if (o.deniedTokens.count(t)) {
      *denied = true;
      return "denied-token";
    }
    if (o.tokens.count(t)) return "token";
    // A Bearer header with an unknown token fails at once; Basic is not tried.
    return "";
  }
  if (authz.rfind("Basic ", 0) == 0) {
    // Decode base64 with OpenSSL.
    std::string in = authz.substr(6);
    std::string out(in.size(), '\0');
    // The decoded length is at most three quarters of the input, so a buffer of the input's size
    // suffices.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock does not remove padding, so input ending in "=" or "==" leaves one or two
    // zero bytes, which are stripped next.
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    // The decoded text must equal a "user:pass" entry exactly.
    if (o.basic.count(out)) return "basic";
  }
  return "";
}

// The selector is split on commas and every term must hold. A bare "key" requires the label to
// exist, and "key=value" or "key==value" requires that exact value. For example,
// "deactivated=true,os-ubuntu" matches the deactivated generated releases. An object without
// labels is matched against an empty object.
bool matchesSelector(const ordered_json& obj, const std::string& selector) {
  if (selector.empty()) return true;
  std::stringstream ss(selector);
  std::string term;
  const auto& labels = obj["metadata"].contains("labels") ? obj["metadata"]["labels"] : ordered_json::object();
  while (std::getline(ss, term, ',')) {
    auto eq = term.find('=');
    std::string key = term.substr(0, eq);
    // The value starts after "=" or after "==", so "a==b" yields key "a" and value "b".
    std::string val = eq == std::string::npos ? "" : term.substr(term[eq + 1] == '=' ? eq + 2 : eq + 1);
    if (eq == std::string::npos) {
      if (!labels.contains(key)) return false;
    } else if (!labels.contains(key) || labels[key] != val) {
      return false;
    }
  }
  return true;
}

// Exits with status 2, as do unknown options and options missing their value.
void usage() {
  std::cerr << "usage: kube-api-server [--plain] --cert F --key F [--client-ca F] [--token T]... [--denied-token T]...\n"
               "       [--basic USER:PASS]... [--data FILE] [--generate-releases N] [--port P]\n"
               "       [--fault none|500|malformed|stall|deny|unauthorized|endless|huge-length|trickle|status-in-200|controls|flood]\n"
               "       [--fault-path TEXT] [--stall-seconds S] [--flood-items N]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored so that writing to a client that has hung up fails the write instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option; an option with nothing after it ends in usage().
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--cert") o.cert = next();
    else if (a == "--key") o.key = next();
    else if (a == "--client-ca") o.clientCA = next();
    else if (a == "--token") o.tokens.insert(next());
    else if (a == "--denied-token") o.deniedTokens.insert(next());
    else if (a == "--basic") o.basic.insert(next());
    else if (a == "--data") o.dataFile = next();
    else if (a == "--generate-releases") o.generateReleases = std::stoi(next());
    else if (a == "--port") o.port = std::stoi(next());
    else if (a == "--plain") o.plain = true;
    else if (a == "--fault") o.fault = next();
    else if (a == "--fault-path") o.faultPath = next();
    else if (a == "--stall-seconds") o.stallSeconds = std::stoi(next());
    else if (a == "--flood-items") o.floodItems = std::stoi(next());
    else if (a == "--git-version") o.gitVersion = next();
    else usage();
  }
  // Certificate and key are required unless --plain is given.
  if (!o.plain && (o.cert.empty() || o.key.empty())) usage();

  // The order matters: index 0 is the release collection and index 1 the OS images, which the key
  // lookup below relies on.
  std::vector<Resource> resources(2);
  resources[0] = {"kubernetes.ostrel.com", "v1alpha1", "kubernetesreleases", "KubernetesRelease", "KubernetesReleaseList", {}, {}, {}};
  resources[1] = {"run.kavina.ostrel.com", "v1alpha3", "osimages", "OSImage", "OSImageList", {}, {}, {}};
  if (!o.dataFile.empty()) {
    ordered_json data = ordered_json::parse(readFile(o.dataFile));
    for (const char* key : {"kubernetesreleases", "osimages"}) {
      // "kubernetesreleases" starts with 'k' and selects resources[0]; "osimages" selects
      // resources[1].
      Resource& r = key[0] == 'k' ? resources[0] : resources[1];
      if (data.contains(key)) {
        for (auto& item : data[key]) r.items.push_back(item);
      }
    }
  }
  // Generated OS images go after any loaded from data, and their names are passed on so the
  // generated releases refer to them.
  if (o.generateReleases > 0) {
    auto images = generateOSImages();
    std::vector<std::string> names;
    for (auto& img : images) names.push_back(img["metadata"]["name"]);
    for (auto& img : images) resources[1].items.push_back(img);
    for (auto& kr : generateReleases(o.generateReleases, names)) resources[0].items.push_back(std::move(kr));
  }
  // Fills in a missing apiVersion and kind, then builds the name index and the cached list body.
  for (auto& r : resources) {
    for (auto& item : r.items) {
      if (!item.contains("apiVersion")) item["apiVersion"] = r.group + "/" + r.version;
      if (!item.contains("kind")) item["kind"] = r.kind;
    }
    for (size_t i = 0; i < r.items.size(); ++i) r.index[r.items[i]["metadata"]["name"]] = i;
    ordered_json list = {{"apiVersion", r.group + "/" + r.version},
                         {"items", r.items},
                         {"kind", r.listKind},
                         {"metadata", {{"resourceVersion", "300000"}}}};
    r.listBody = list.dump();
  }

  std::unique_ptr<httplib::Server> svr;
  if (o.plain) {
    svr = std::make_unique<httplib::Server>();
  } else {
    std::string cert = o.cert, key = o.key, ca = o.clientCA;
    // The paths are captured by value for use inside the TLS set-up callback.
    svr = std::make_unique<httplib::SSLServer>([cert, key, ca](SSL_CTX& ctx) {
      if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) return false;
      // OpenSSL refuses to resume sessions on a context that asks for client certificates unless a
      // session id context is set; sizeof minus 1 leaves out the terminating zero.
      static const unsigned char sidContext[] = "kube-api-server";
      SSL_CTX_set_session_id_context(&ctx, sidContext, sizeof sidContext - 1);
      if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
      // Without --client-ca no client certificate is requested, so only tokens or Basic
      // credentials authenticate.
      if (!ca.empty()) {
        if (SSL_CTX_load_verify_locations(&ctx, ca.c_str(), nullptr) != 1) return false;
        // Ask for a client certificate but do not require one: token users come without.
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
        // Sent to clients as the list of acceptable certificate issuers.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
        if (names) SSL_CTX_set_client_CA_list(&ctx, names);
      }
      return true;
    });
  }
  // False when the set-up callback returned false.
  if (!svr->is_valid()) {
    std::cerr << "kube-api-server: TLS set-up failed\n";
    return 2;
  }
  // Eight worker threads, so at most eight requests are handled at once, and each stalled or
  // trickling answer holds one of them.
  svr->new_task_queue = [] { return new httplib::ThreadPool(8); };
  // Answers go out as written, as a Go API server's do (Go turns Nagle's algorithm
  // off on every TCP connection): with it on, a small write that follows another
  // one (the second TLS session ticket, a body after its headers) waits for the
  // client's delayed acknowledgement, up to 40 ms on Linux.
  svr->set_tcp_nodelay(true);
  // Keeps log lines from the pool threads from interleaving.
  std::mutex logMu;

  // Runs before every route. It first logs the request, then lets /__test/ paths through, then
  // answers a denied token with 403 and missing credentials with 401. A fault is applied only to
  // requests that passed authentication.
  svr->set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    bool denied = false;
    std::string who = o.plain ? "plain" : authKind(req, o, &denied);
    {
      std::lock_guard<std::mutex> lock(logMu);
      std::cerr << req.method << " " << req.path << " auth=" << (who.empty() ? "none" : who) << std::endl;
    }
    if (req.path.rfind("/__test/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    if (!o.plain) {
      if (denied) {
        sendStatus(res, 403, "Forbidden",
                   "admission webhook \"policy.test.kr\" denied the request: this identity may not read the cluster");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (who.empty()) {
        sendStatus(res, 401, "Unauthorized", "Unauthorized");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // An empty --fault-path applies the fault to every path; otherwise the path must contain the
    // text.
    bool faultHere = o.fault != "none" && (o.faultPath.empty() || req.path.find(o.faultPath) != std::string::npos);
    if (!faultHere) return httplib::Server::HandlerResponse::Unhandled;
    if (o.fault == "500") {
      sendStatus(res, 500, "InternalError", "Internal error occurred: etcd cluster is unavailable");
    } else if (o.fault == "malformed") {
      res.status = 200;
      res.set_content("{\"kind\":\"KubernetesReleaseList\",\"items\":[{\"metadata\":{\"name\":", "application/json");
    } else if (o.fault == "stall") {
      // Sleeps, then returns Unhandled, so the normal answer follows after the delay.
      std::this_thread::sleep_for(std::chrono::seconds(o.stallSeconds));
      return httplib::Server::HandlerResponse::Unhandled;
    } else if (o.fault == "deny") {
      sendStatus(res, 403, "Forbidden", "admission webhook \"policy.test.kr\" denied the request: read access is disabled");
    } else if (o.fault == "unauthorized") {
      sendStatus(res, 401, "Unauthorized", "Unauthorized");
    } else if (o.fault == "endless") {
      // A list whose first name never ends, sent in chunks until the client hangs up.
      res.status = 200;
      // Writes the opening of a name, then 64 KiB blocks of filler until the sink stops being
      // writable; returning false ends the response.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string head = "{\"kind\":\"KubernetesReleaseList\",\"items\":[{\"metadata\":{\"name\":\"";
        static const std::string filler(64 * 1024, 'a');
        if (!sink.write(head.data(), head.size())) return false;
        while (sink.is_writable()) {
          if (!sink.write(filler.data(), filler.size())) return false;
        }
        return false;
      });
    } else if (o.fault == "huge-length") {
      // Announces 2 GiB and sends white space for as long as the client reads.
      res.status = 200;
      // Announces a Content-Length of 2 GiB; each call writes up to 64 KiB of spaces, and offset
      // is unused because every byte is the same.
      res.set_content_provider(size_t{2} << 30, "application/json",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string blanks(64 * 1024, ' ');
                                 size_t n = std::min(length, blanks.size());
                                 (void)offset;
                                 return sink.write(blanks.data(), n);
                               });
    } else if (o.fault == "trickle") {
      // One byte of a valid list every second.
      res.status = 200;
      // The response takes as many seconds as the body has bytes; done() is called only after the
      // full list is sent.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string body = "{\"kind\":\"KubernetesReleaseList\",\"items\":[]}";
        for (char c : body) {
          if (!sink.write(&c, 1)) return false;
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        sink.done();
        return true;
      });
    } else if (o.fault == "status-in-200") {
      // HTTP 200 carrying a Status body with code 500.
      res.status = 200;
      res.set_content(status(500, "InternalError", "the aggregated API server is unavailable").dump(),
                      "application/json");
    } else if (o.fault == "flood") {
      // A valid list of many small, compatible releases (about 270 bytes each),
      // made as it is sent so that the server holds none of it.
      res.status = 200;
      int total = o.floodItems;
      // next persists across calls in the mutable lambda, so each call emits up to 1000 releases.
      // With 2500 items the calls send 0–999, 1000–1999, then 2000–2499 with the closing text.
      // With 0 items the first call sends an empty list and finishes.
      res.set_chunked_content_provider("application/json", [total, next = 0](size_t, httplib::DataSink& sink) mutable {
        std::string chunk;
        if (next == 0) chunk = "{\"apiVersion\":\"kubernetes.ostrel.com/v1alpha1\",\"kind\":\"KubernetesReleaseList\",\"items\":[";
        for (int end = std::min(total, next + 1000); next < end; ++next) {
          std::string n = std::to_string(next);
          // Zero-pads to 12 digits, so item 42 gets "000000000042".
          std::string uid = std::string(12 - std::min<size_t>(12, n.size()), '0') + n;
          // The comma goes before every item but the first, including across chunk boundaries,
          // because next counts across calls.
          if (next > 0) chunk += ',';
          chunk += "{\"apiVersion\":\"kubernetes.ostrel.com/v1alpha1\",\"kind\":\"KubernetesRelease\",\"metadata\":{\"name\":\"v1.30." + n +
                   "---kr.1\",\"uid\":\"00000000-0000-0000-0000-" + uid + "\",\"resourceVersion\":\"" + n +
                   "\"},\"spec\":{\"version\":\"v1.30." + n + "+kr.1\"},\"status\":{\"conditions\":[{\"type\":\"Compatible\",\"status\":\"True\"}]}}";
        }
        if (next == total) chunk += "],\"metadata\":{\"resourceVersion\":\"300000\"}}";
        if (!sink.write(chunk.data(), chunk.size())) return false;
        if (next == total) sink.done();
        return true;
      });
    } else if (o.fault == "controls") {
      // A refusal whose message would move the cursor, set the window title,
      // ring the bell and start new lines if printed raw.
      sendStatus(res, 403, "Forbidden",
                 "access denied\r\n\x1b[2Jcleared\x1b]0;pwned\x07\nsecond line\x7f end");
    } else {
      // An unrecognised fault name gets the normal answer.
      return httplib::Server::HandlerResponse::Unhandled;
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  svr->Get("/version", [&](const httplib::Request&, httplib::Response& res) {
    ordered_json v = {{"major", "1"}, {"minor", "30"}, {"gitVersion", o.gitVersion},
                      {"gitCommit", "0000000000000000000000000000000000000000"}, {"gitTreeState", "clean"},
                      {"buildDate", "2026-01-01T00:00:00Z"}, {"goVersion", "go1.22.4"}, {"compiler", "gc"},
                      {"platform", "linux/amd64"}};
    // Pretty-printed with an indent of 2.
    res.set_content(v.dump(2), "application/json");
  });

  for (auto& r : resources) {
    std::string base = "/apis/" + r.group + "/" + r.version + "/" + r.plural;
    // resources is not resized after this point, so the pointer stays valid for the handlers.
    Resource* rp = &r;
    svr->Get(base, [rp](const httplib::Request& req, httplib::Response& res) {
      std::string selector = req.get_param_value("labelSelector");
      // Without a selector the cached body is sent; with one, the list is filtered and serialised
      // on each request.
      if (selector.empty()) {
        res.set_content(rp->listBody, "application/json");
        return;
      }
      ordered_json items = ordered_json::array();
      for (const auto& it : rp->items) {
        if (matchesSelector(it, selector)) items.push_back(it);
      }
      ordered_json list = {{"apiVersion", rp->group + "/" + rp->version}, {"items", items},
                           {"kind", rp->listKind}, {"metadata", {{"resourceVersion", "300000"}}}};
      res.set_content(list.dump(), "application/json");
    });
    // The pattern matches a single path segment after the collection, which is looked up by name.
    svr->Get(base + "/([^/]+)", [rp](const httplib::Request& req, httplib::Response& res) {
      std::string name = req.matches[1];
      auto it = rp->index.find(name);
      if (it == rp->index.end()) {
        // The details carry the plural as kind, the way the API server reports a missing object.
        sendStatus(res, 404, "NotFound", rp->plural + "." + rp->group + " \"" + name + "\" not found",
                   {{"name", name}, {"group", rp->group}, {"kind", rp->plural}});
        return;
      }
      res.set_content(rp->items[it->second].dump(), "application/json");
    });
  }

  // Helpers for tests of the HTTP client itself.
  svr->Get("/__test/headers", [](const httplib::Request& req, httplib::Response& res) {
    ordered_json h = ordered_json::object();
    // A header sent more than once appears with only one of its values.
    for (const auto& [k, v] : req.headers) h[k] = v;
    res.set_content(h.dump(), "application/json");
  });
  svr->Get("/__test/redirect", [](const httplib::Request& req, httplib::Response& res) {
    // Redirects to the URL given in the "to" parameter.
    res.set_redirect(req.get_param_value("to"));
  });
  svr->Get("/__test/bytes", [](const httplib::Request& req, httplib::Response& res) {
    // Answers with n bytes of 'b'.
    size_t n = std::stoul(req.get_param_value("n"));
    res.set_content(std::string(n, 'b'), "application/octet-stream");
  });
  // The client's port: two requests that see the same one came over one connection.
  svr->Get("/__test/peer", [](const httplib::Request& req, httplib::Response& res) {
    // Two requests that report the same port came over one connection.
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  svr->Get("/__test/sleep", [](const httplib::Request& req, httplib::Response& res) {
    // Sleeps for the "ms" parameter before answering.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
    res.set_content("slept", "text/plain");
  });

  svr->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Only httplib's own empty 404 for an unknown path is replaced with a Status; a 404 that
    // already has a body is left as it is.
    if (res.status == 404 && res.body.empty()) {
      sendStatus(res, 404, "NotFound", "the server could not find the requested resource");
    }
  });

  int port = o.port;
  if (port == 0) {
    // Port 0 binds a free port and returns it, or a value of 0 or less on failure.
    port = svr->bind_to_any_port("127.0.0.1");
  } else if (!svr->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "kube-api-server: cannot listen on 127.0.0.1:" << o.port << "\n";
    return 2;
  }
  // Printed only after binding succeeds, so a reader can connect at once; endl flushes it.
  std::cout << "listening on 127.0.0.1:" << port << std::endl;
  // Blocks serving requests until the server stops.
  svr->listen_after_bind();
  return 0;
}
