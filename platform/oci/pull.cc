/*
 * Pulls one container image into a directory, overlapping downloads with unpacking. Pull opens a
 * Session, checks the manifest with imageManifest, empties the target and creates a spool
 * directory beside it. It then starts worker threads running downloadLayers while the calling
 * thread runs applyLayers. Both sides meet in a Transfer: workers claim layer numbers from next,
 * stream each blob into a spool file, and publish its fd, byte count and completion. applyLayers
 * reads layers strictly in manifest order through spoolReader, blocking on the condition variable
 * until bytes arrive. The first error from either side, stored in failure, makes every waiter and
 * every sink stop.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>


#include "platform/oci/oci.h"
#include "platform/fs/fs.h"
#include "platform/oci/session.h"
#include "platform/strfmt/strfmt.h"
#include "platform/tar/tar.h"

namespace oci {
namespace {

namespace stdfs = std::filesystem;
using internal::Session;

// The argument vector is only built when a logger is set, so silent pulls do no formatting.
template <typename... A>
void debugf(Logger* l, std::string_view format, const A&... args) {
  if (l) l->Debugf(format, std::vector<strfmt::Arg>{strfmt::ToArg(args)...});
}

bool isImageConfig(const std::string& mt) { return mt == kOCIConfig || mt == kDockerConfig; }

// One layer's bytes on their way from the network to the unpacker: written to
// a spool file by a download thread, read back (possibly while still being
// written) by the unpacking thread.
struct Spool {
  // fd is -1 until the downloader opens the file, and -2 once applyLayers has closed it; Pull's
  // cleanup closes only non-negative values.
  int fd = -1;
  int64_t written = 0;
  // done is raised only after FetchBlob returned success, which includes its size and digest
  // checks.
  bool done = false;
};

// What the download threads and the unpacking thread share.
struct Transfer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Spool> spools;
  errors::Error failure;  // the first failure of any side; stops everything
  size_t next = 0;        // next layer to download

  // Only the first error is kept, so the cancellation errors that follow from it cannot hide the
  // cause. notify_all wakes the unpacker and any wrap waiting on a layer.
  void fail(const errors::Error& err) {
    std::lock_guard<std::mutex> lk(mu);
    if (!failure) failure = err;
    cv.notify_all();
  }
};

errors::Error writeAll(int fd, const char* data, size_t n) {
  if (int e = fs::WriteAll(fd, std::string_view(data, n))) {
    return strfmt::Errorf("writing downloaded layer: %s", std::strerror(e));
  }
  return {};
}

void downloadLayers(const Session& session, const Manifest& m, const std::string& spoolDir, const PullOptions& opts,
                    Transfer& t) {
  const int count = static_cast<int>(m.layers.size());
  for (;;) {
    size_t i;
    {
      std::lock_guard<std::mutex> lk(t.mu);
      // Each worker loops claiming the next unclaimed layer. With 5 layers and 3 workers, layers
      // 0, 1 and 2 start first, and layers 3 and 4 go to whichever workers finish first. A
      // recorded failure stops further claims.
      if (t.failure || t.next >= m.layers.size()) return;
      i = t.next++;
    }
    const Descriptor& layer = m.layers[i];
    std::string path = spoolDir + "/" + std::to_string(i);
    // Files are named by layer index inside the freshly made spool directory; O_EXCL refuses a
    // file already there.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      t.fail(strfmt::Errorf("creating download file %s: %s", path, std::strerror(errno)));
      return;
    }
    {
      std::lock_guard<std::mutex> lk(t.mu);
      // Publishing the fd lets spoolReader start on this layer; until then the reader waits.
      t.spools[i].fd = fd;
      t.cv.notify_all();
    }
    LayerProgress prog{static_cast<int>(i), count, layer.digest, 0, layer.size, false};
    errors::Error err = session.FetchBlob(layer.digest, layer.size, [&](const char* data, size_t n) -> errors::Error {
      {
        std::lock_guard<std::mutex> lk(t.mu);
        // Checking failure before each chunk makes FetchBlob abort at its next chunk once any side
        // has failed.
        if (t.failure) return errors::New("pull cancelled");
      }
      // Bytes reach the file before written is raised, so the reader never preads past what is on
      // disk.
      if (auto e = writeAll(fd, data, n)) return e;
      {
        std::lock_guard<std::mutex> lk(t.mu);
        t.spools[i].written += static_cast<int64_t>(n);
        t.cv.notify_all();
      }
      prog.bytes += static_cast<int64_t>(n);
      // The callback runs without holding mu, so a slow callback delays only this download.
      if (opts.progress) opts.progress(prog);
      return {};
    });
    if (err) {
      // A cancelled download also ends here, wrapping "pull cancelled", but fail keeps the earlier
      // error that caused it.
      t.fail(strfmt::Errorf("downloading layer %d of %d (%s): %w", i + 1, count, layer.digest, err));
      return;
    }
    prog.done = true;
    if (opts.progress) opts.progress(prog);
    std::lock_guard<std::mutex> lk(t.mu);
    t.spools[i].done = true;
    t.cv.notify_all();
  }
}

// Reads layer i from its spool, waiting for the downloader where needed. The
// end of the data is only reported once the download was verified.
tar::ReadFunc spoolReader(Transfer& t, size_t i) {
  // The offset is held through a shared_ptr so every copy of the returned callable advances one
  // shared read position.
  auto offset = std::make_shared<int64_t>(0);
  return [&t, i, offset](char* buf, size_t cap) -> Result<size_t> {
    int fd;
    size_t n;
    {
      std::unique_lock<std::mutex> lk(t.mu);
      t.cv.wait(lk, [&] {
        const Spool& s = t.spools[i];
        // Wakes on failure, or once the file exists and has unread bytes or is complete.
        return t.failure || (s.fd >= 0 && (s.written > *offset || s.done));
      });
      if (t.failure) return errors::New("pull cancelled");
      const Spool& s = t.spools[i];
      // Offset equal to written passes the wait only when done is set, so end of data is reported
      // only for a verified layer. A layer that fails its digest check never ends cleanly.
      if (s.written == *offset) return size_t{0};  // done and fully read
      fd = s.fd;
      // Reads no more than was written: with cap 4096, written 10000 and offset 8192, n is 1808.
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), s.written - *offset));
    }
    for (;;) {
      // pread at an explicit offset leaves the file position alone while the downloader keeps
      // appending through the same descriptor.
      ssize_t r = ::pread(fd, buf, n, *offset);
      if (r < 0 && errno == EINTR) continue;
      // A zero read counts as an error because written promised those bytes were on disk.
      if (r <= 0) return strfmt::Errorf("reading downloaded layer: %s", r < 0 ? std::strerror(errno) : "short read");
      *offset += r;
      return static_cast<size_t>(r);
    }
  };
}

errors::Error applyLayers(const Manifest& m, tar::Root& root, Transfer& t, const std::string& spoolDir,
                          Logger* logger) {
  const int count = static_cast<int>(m.layers.size());
  tar::ExtractOptions xo;
  xo.allow_symlinks = true;
  xo.allow_hardlinks = true;
  xo.skip_special = true;  // devices and FIFOs cannot be made without privileges
  // OCI whiteout entries are interpreted rather than written out as files.
  xo.whiteouts = tar::Whiteouts::kOCI;
  for (size_t i = 0; i < m.layers.size(); ++i) {
    const Descriptor& layer = m.layers[i];
    auto comp = LayerCompression(layer.mediaType);
    // A media type LayerCompression rejects falls back to detection, but imageManifest has already
    // refused such layers before this runs.
    tar::Compression tc = !comp ? tar::Compression::kAuto
                          : *comp == Compression::Gzip ? tar::Compression::kGzip
                          : *comp == Compression::Zstd ? tar::Compression::kAuto
                                                       : tar::Compression::kNone;
    auto wrap = [&](const errors::Error& err) {
      // A corrupt download usually breaks decompression before its digest can
      // be checked: wait for the verdict on the layer's bytes, which is the
      // better explanation when it fails. A download failure also surfaces
      // here as the cause of a "cancelled" read.
      std::unique_lock<std::mutex> lk(t.mu);
      t.cv.wait(lk, [&] { return t.failure || t.spools[i].done; });
      if (t.failure) return t.failure;
      return strfmt::Errorf("applying layer %d of %d (%s): %w", i + 1, count, layer.digest, err);
    };
    // Each layer is opened only after the previous one was extracted, so layers apply in manifest
    // order even though they download out of order.
    auto reader = tar::Reader::Open(spoolReader(t, i), tc);
    if (!reader) return wrap(reader.error());
    auto stats = tar::Extract(*reader, root, xo);
    if (!stats) return wrap(stats.error());
    debugf(logger, "applied layer %d of %d (%s): %d files, %d directories, %d links", i + 1, count, layer.digest,
           stats->files, stats->dirs, stats->links);
    std::lock_guard<std::mutex> lk(t.mu);
    // The layer is applied; its bytes are not needed any more.
    ::close(t.spools[i].fd);
    // -2 marks the descriptor as closed, so Pull's cleanup skips it.
    t.spools[i].fd = -2;
    ::unlink((spoolDir + "/" + std::to_string(i)).c_str());
  }
  return {};
}

// Refuses indexes, media types that are not manifests, configs that are not image configs, and
// layers of unknown compression, all before Pull touches the target directory.
Result<Manifest> imageManifest(const RemoteManifest& rm, const Reference& ref) {
  const std::string& mt = rm.descriptor.mediaType;
  if (IsImageIndex(mt)) {
    return strfmt::Errorf("%s is an image index (%s), not a single image; name one of its images by digest",
                          ref.String(), mt);
  }
  if (!IsImageManifest(mt)) return strfmt::Errorf("%s has unsupported media type %q", ref.String(), mt);
  auto m = ParseManifest(rm.raw);
  if (!m) return m.error();
  if (!isImageConfig(m->config.mediaType)) {
    return strfmt::Errorf("%s is not a container image: its config has media type %q (an artifact or bundle)",
                          ref.String(), m->config.mediaType);
  }
  for (const auto& l : m->layers) {
    if (auto c = LayerCompression(l.mediaType); !c) return strfmt::Errorf("%s: %w", ref.String(), c.error());
  }
  return m;
}

}  // namespace

Result<Descriptor> Head(const Reference& ref, const Options& opts) {
  auto s = Session::Open(ref, opts);
  if (!s) return s.error();
  return (*s)->HeadManifest(ref.Identifier());
}

Result<RemoteManifest> Get(const Reference& ref, const Options& opts) {
  auto s = Session::Open(ref, opts);
  if (!s) return s.error();
  return (*s)->GetManifest(ref.Identifier());
}

errors::Error Pull(const Reference& ref, const std::string& dir, const PullOptions& opts) {
  auto session = Session::Open(ref, opts);
  if (!session) return session.error();
  auto rm = (*session)->GetManifest(ref.Identifier());
  if (!rm) return rm.error();
  auto m = imageManifest(*rm, ref);
  if (!m) return m.error();
  debugf(opts.logger, "pulling %s (%s): %d layers", ref.String(), rm->descriptor.digest, m->layers.size());

  std::error_code ec;
  // The target is emptied and re-created, so files from an earlier pull never mix with this
  // image's.
  stdfs::remove_all(dir, ec);
  if (ec) return strfmt::Errorf("removing %s: %s", dir, ec.message());
  stdfs::create_directories(dir, ec);
  if (ec) return strfmt::Errorf("creating %s: %s", dir, ec.message());
  auto root = tar::Root::Open(dir, /*create=*/false);
  if (!root) return root.error();

  // Downloads are spooled next to the target so they stay on its file system
  // and out of the image.
  stdfs::path target = stdfs::absolute(stdfs::path(dir)).lexically_normal();
  // A trailing slash leaves an empty filename, so the parent is taken. "cache/kubernetes/" and
  // "cache/kubernetes" both give the template "<absolute>/cache/.kubernetes.layers-XXXXXX".
  if (!target.has_filename()) target = target.parent_path();
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".layers-XXXXXX")).string();
  // mkdtemp rewrites the X's in place, so tmpl holds the created path afterwards.
  if (!::mkdtemp(tmpl.data())) return strfmt::Errorf("creating download folder beside %s: %s", dir, std::strerror(errno));
  const std::string spoolDir = tmpl;

  Transfer t;
  t.spools.resize(m->layers.size());
  // One worker per layer, up to maxParallel: 2 layers with the default 3 start 2 workers. At least
  // one worker always starts, and it returns at once when there are no layers.
  int workers = std::max(1, std::min<int>(opts.maxParallel, static_cast<int>(m->layers.size())));
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    // The threads capture the session, manifest and Transfer by reference; no return lies between
    // here and the join below, so every path waits for them.
    threads.emplace_back([&] { downloadLayers(**session, *m, spoolDir, opts, t); });
  }
  errors::Error err = applyLayers(*m, *root, t, spoolDir, opts.logger);
  // Recording the unpack error cancels the downloads, whose sinks return at their next chunk, so
  // the join does not wait for whole blobs.
  if (err) t.fail(err);
  for (auto& th : threads) th.join();
  for (auto& s : t.spools) {
    if (s.fd >= 0) ::close(s.fd);
  }
  stdfs::remove_all(spoolDir, ec);
  // An unpack error takes precedence; otherwise any download failure recorded meanwhile is
  // reported.
  if (!err) {
    std::lock_guard<std::mutex> lk(t.mu);
    err = t.failure;
  }
  if (err) return err;
  debugf(opts.logger, "pulled %s into %s", ref.String(), dir);
  return {};
}

}  // namespace oci
