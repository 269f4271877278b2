// Fetch of the Kubernetes distribution image: resolve its reference to the one
// image built for windows/amd64, pull it and unpack its files into
// <output>/kubernetes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "platform/oci/logger.h"
#include "platform/oci/manifest.h"
#include "platform/oci/oci.h"
#include "platform/strfmt/strfmt.h"

namespace ociimage {

// The sink of a LevelLogger.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Logf(std::string_view format, const std::vector<strfmt::Arg>& values) = 0;
};

// A sink that drops everything.
class NoopLogger : public Logger {
 public:
  void Logf(std::string_view, const std::vector<strfmt::Arg>&) override {}
};
std::shared_ptr<NoopLogger> NewNoopLogger();

using LogLevel = int;

// Filters the registry client's messages by level: 0 passes everything, 1
// debug and above, 2 warnings and errors; errors and Logf always pass.
class LevelLogger : public oci::Logger {
 public:
  LevelLogger(std::shared_ptr<ociimage::Logger> logger, ociimage::LogLevel level) : logger(std::move(logger)), LogLevel(level) {}

  void Tracef(std::string_view format, const std::vector<strfmt::Arg>& values) override;
  void Debugf(std::string_view format, const std::vector<strfmt::Arg>& values) override;
  void Warnf(std::string_view format, const std::vector<strfmt::Arg>& values) override;
  void Errorf(std::string_view format, const std::vector<strfmt::Arg>& values) override;
  void Logf(std::string_view format, const std::vector<strfmt::Arg>& values) override;
  ociimage::LogLevel Level() const { return LogLevel; }

  std::shared_ptr<ociimage::Logger> logger;
  ociimage::LogLevel LogLevel;
};

// An image index as read from the registry; its manifest list is decoded on demand.
class ImageIndex {
 public:
  virtual ~ImageIndex() = default;
  virtual Result<oci::Index> IndexManifest() const = 0;
};

// Logs the registry client's layer progress at info level: "downloading layer"
// at most once per second per layer, and "downloaded layer" once per layer.
// Safe to call from several download threads.
class LayerProgressLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LayerProgressLog(Clock now = std::chrono::steady_clock::now) : now_(std::move(now)) {}
  void operator()(const oci::LayerProgress& p);

 private:
  Clock now_;
  std::mutex mu_;
  std::map<int, std::chrono::steady_clock::time_point> last_;
};

class Client {
 public:
  Client();

  // Resolves `image` to its windows/amd64 image and unpacks it into
  // outputDir/kubernetes (removed and re-created).
  errors::Error PullAndDecompress(const std::string& image, const std::string& outputDir) const;

  // Internal steps, public for their tests.
  Result<std::string> resolvePlatformSpecificImage(const std::string& ref) const;
  Result<std::string> findPlatformDigest(const ImageIndex& index) const;

  oci::Platform platform;  // os "windows", architecture "amd64"
};

Client NewClient();

// True when the text after the reference's last "@" contains ":".
bool isDigestReference(std::string_view ref);

}  // namespace ociimage
