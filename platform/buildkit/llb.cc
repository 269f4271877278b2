#include "platform/buildkit/llb.h"

#include <map>
#include <set>
#include <variant>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "platform/buildkit/proto/ops.pb.h"
#include "platform/json/json.h"
#include "platform/oci/digest.h"
#include "platform/oci/reference.h"
#include "platform/strfmt/strfmt.h"

namespace buildkit {

namespace {

constexpr const char* kDefaultPathEnv = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The engine reads -1 as "no override" for times and modes, and as "no
// input" (an empty file system) for input indexes.
constexpr int64_t kNone = -1;

struct ImageSource {
  std::string reference;
};
struct LocalSource {
  std::string name;
  LocalOptions opts;
};
struct MkdirAction {
  std::string path;
  uint32_t mode;
  bool makeParents;
  std::optional<Owner> owner;
};
struct MkfileAction {
  std::string path;
  uint32_t mode;
  std::string data;
  std::optional<Owner> owner;
};
struct RmAction {
  std::string path;
  bool allowNotFound;
};
struct CopyAction {
  std::string src;
  std::string dest;
  CopyOptions opts;
};
struct Exec {
  std::vector<std::string> args;
  ExecOptions opts;
  errors::Error splitError;  // the command line did not split into words
};

}  // namespace

struct State::Node {
  std::variant<ImageSource, LocalSource, MkdirAction, MkfileAction, RmAction, CopyAction, Exec> op;
  State base;  // the file system the operation starts from
  State from;  // the copy source
};

Platform LinuxAmd64() { return Platform{}; }

State State::derive(Node node) const {
  node.base = *this;
  return State(std::make_shared<const Node>(std::move(node)));
}

State State::Image(const std::string& reference) {
  return State(std::make_shared<const Node>(Node{ImageSource{reference}, {}, {}}));
}

State State::Local(const std::string& name, LocalOptions opts) {
  return State(std::make_shared<const Node>(Node{LocalSource{name, std::move(opts)}, {}, {}}));
}

State State::Merge(const std::vector<State>& states) {
  State out;
  for (const auto& s : states) {
    if (s.IsScratch()) continue;
    if (out.IsScratch()) {
      out = s;
      continue;
    }
    out = out.Copy(s, "/", "/", CopyOptions{.dirContentsOnly = true, .createDestPath = true});
  }
  return out;
}

State State::Mkdir(const std::string& path, uint32_t mode, bool makeParents, std::optional<Owner> owner) const {
  return derive(Node{MkdirAction{path, mode, makeParents, owner}, {}, {}});
}

State State::Mkfile(const std::string& path, uint32_t mode, std::string data, std::optional<Owner> owner) const {
  return derive(Node{MkfileAction{path, mode, std::move(data), owner}, {}, {}});
}

State State::Rm(const std::string& path, bool allowNotFound) const {
  return derive(Node{RmAction{path, allowNotFound}, {}, {}});
}

State State::Copy(const State& from, const std::string& src, const std::string& dest, CopyOptions opts) const {
  return derive(Node{CopyAction{src, dest, opts}, {}, from});
}

State State::Run(const std::string& commandLine, ExecOptions opts) const {
  auto words = SplitShellWords(commandLine);
  if (!words) {
    return derive(Node{Exec{{commandLine}, std::move(opts),
                            strfmt::Errorf("cannot split command %q: %w", commandLine, words.error())},
                       {}, {}});
  }
  return RunArgs(std::move(*words), std::move(opts));
}

State State::RunArgs(std::vector<std::string> args, ExecOptions opts) const {
  errors::Error err;
  if (args.empty()) err = errors::New("cannot run an empty command");
  return derive(Node{Exec{std::move(args), std::move(opts), err}, {}, {}});
}

// ---------------------------------------------------------------- marshal

namespace {

std::string absPath(const std::string& p) { return (!p.empty() && p[0] == '/') ? p : "/" + p; }

void setOwner(pb::ChownOpt* chown, const Owner& o) {
  chown->mutable_user()->set_byid(o.uid);
  chown->mutable_group()->set_byid(o.gid);
}

std::string serializeDeterministic(const google::protobuf::MessageLite& msg) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    msg.SerializeToCodedStream(&coded);
  }
  return out;
}

Result<std::string> dockerImageIdentifier(const std::string& reference) {
  auto ref = oci::ParseReference(reference);
  if (!ref) return strfmt::Errorf("invalid image reference %q: %w", reference, ref.error());
  std::string registry = ref->registry == oci::kDefaultRegistry ? "docker.io" : ref->registry;
  std::string id = "docker-image://" + registry + "/" + ref->repository;
  if (!ref->tag.empty()) id += ":" + ref->tag;
  if (!ref->digest.empty()) id += "@" + ref->digest;
  return id;
}

Result<std::string> patternsJSON(const std::vector<std::string>& patterns) {
  return json::Marshal(nlohmann::json(patterns));
}

class Marshaller {
 public:
  explicit Marshaller(const Platform& p) : platform_(p) {}

  // The digest of the node's operation, marshalling its inputs first.
  Result<std::string> visit(const std::shared_ptr<const State::Node>& node) {
    if (auto it = done_.find(node.get()); it != done_.end()) return it->second;
    pb::Op op;
    auto addInput = [&](const State& s) -> Result<int64_t> {
      if (s.IsScratch()) return kNone;
      auto d = visit(s.node());
      if (!d) return d.error();
      auto* in = op.add_inputs();
      in->set_digest(*d);
      in->set_index(0);
      return static_cast<int64_t>(op.inputs_size() - 1);
    };
    auto fileAction = [&]() -> Result<pb::FileAction*> {
      auto base = addInput(node->base);
      if (!base) return base.error();
      auto* a = op.mutable_file()->add_actions();
      a->set_input(*base);
      a->set_secondaryinput(kNone);
      a->set_output(0);
      return a;
    };

    if (auto* img = std::get_if<ImageSource>(&node->op)) {
      auto id = dockerImageIdentifier(img->reference);
      if (!id) return id.error();
      op.mutable_source()->set_identifier(*id);
    } else if (auto* loc = std::get_if<LocalSource>(&node->op)) {
      auto* src = op.mutable_source();
      src->set_identifier("local://" + loc->name);
      auto& attrs = *src->mutable_attrs();
      attrs["local.sharedkeyhint"] = loc->name;
      if (!loc->opts.includePatterns.empty()) {
        auto j = patternsJSON(loc->opts.includePatterns);
        if (!j) return j.error();
        attrs["local.includepattern"] = *j;
      }
      if (!loc->opts.excludePatterns.empty()) {
        auto j = patternsJSON(loc->opts.excludePatterns);
        if (!j) return j.error();
        attrs["local.excludepatterns"] = *j;
      }
    } else if (auto* mk = std::get_if<MkdirAction>(&node->op)) {
      auto a = fileAction();
      if (!a) return a.error();
      auto* m = (*a)->mutable_mkdir();
      m->set_path(absPath(mk->path));
      m->set_mode(static_cast<int32_t>(mk->mode));
      m->set_makeparents(mk->makeParents);
      if (mk->owner) setOwner(m->mutable_owner(), *mk->owner);
      m->set_timestamp(kNone);
    } else if (auto* mf = std::get_if<MkfileAction>(&node->op)) {
      auto a = fileAction();
      if (!a) return a.error();
      auto* m = (*a)->mutable_mkfile();
      m->set_path(absPath(mf->path));
      m->set_mode(static_cast<int32_t>(mf->mode));
      m->set_data(mf->data);
      if (mf->owner) setOwner(m->mutable_owner(), *mf->owner);
      m->set_timestamp(kNone);
    } else if (auto* rm = std::get_if<RmAction>(&node->op)) {
      auto a = fileAction();
      if (!a) return a.error();
      auto* r = (*a)->mutable_rm();
      r->set_path(absPath(rm->path));
      r->set_allownotfound(rm->allowNotFound);
    } else if (auto* cp = std::get_if<CopyAction>(&node->op)) {
      auto a = fileAction();
      if (!a) return a.error();
      auto from = addInput(node->from);
      if (!from) return from.error();
      (*a)->set_secondaryinput(*from);
      auto* c = (*a)->mutable_copy();
      c->set_src(absPath(cp->src));
      c->set_dest(absPath(cp->dest));
      c->set_mode(static_cast<int32_t>(kNone));
      c->set_followsymlink(cp->opts.followSymlinks);
      c->set_dircopycontents(cp->opts.dirContentsOnly);
      c->set_createdestpath(cp->opts.createDestPath);
      c->set_timestamp(kNone);
    } else if (auto* ex = std::get_if<Exec>(&node->op)) {
      if (ex->splitError) return ex->splitError;
      auto base = addInput(node->base);
      if (!base) return base.error();
      auto* e = op.mutable_exec();
      auto* meta = e->mutable_meta();
      for (const auto& a : ex->args) meta->add_args(a);
      bool hasPath = false;
      for (const auto& kv : ex->opts.env) {
        if (kv.rfind("PATH=", 0) == 0) hasPath = true;
      }
      if (!hasPath) meta->add_env(kDefaultPathEnv);
      for (const auto& kv : ex->opts.env) meta->add_env(kv);
      meta->set_cwd("/");
      auto* mount = e->add_mounts();
      mount->set_input(*base);
      mount->set_dest("/");
      mount->set_output(0);
      switch (ex->opts.network) {
        case NetworkMode::kSandbox: e->set_network(pb::UNSET); break;
        case NetworkMode::kHost: e->set_network(pb::HOST); break;
        case NetworkMode::kNone: e->set_network(pb::NONE); break;
      }
    }
    op.mutable_platform()->set_architecture(platform_.architecture);
    op.mutable_platform()->set_os(platform_.os);

    std::string bytes = serializeDeterministic(op);
    std::string digest = oci::Sha256Digest(bytes);
    if (seen_.insert(digest).second) ops_.push_back(std::move(bytes));
    done_[node.get()] = digest;
    return digest;
  }

  std::vector<std::string> take() { return std::move(ops_); }

 private:
  Platform platform_;
  std::map<const State::Node*, std::string> done_;
  std::set<std::string> seen_;
  std::vector<std::string> ops_;
};

}  // namespace

Result<Definition> State::Marshal(const Platform& platform) const {
  if (!node_) return errors::New("cannot marshal an empty state");
  Marshaller m(platform);
  auto digest = m.visit(node_);
  if (!digest) return digest.error();
  Definition def;
  def.ops = m.take();
  // The terminal entry: no operation, one input naming the result.
  pb::Op terminal;
  auto* in = terminal.add_inputs();
  in->set_digest(*digest);
  in->set_index(0);
  def.ops.push_back(serializeDeterministic(terminal));
  return def;
}

std::string Definition::Serialize() const {
  pb::Definition d;
  for (const auto& op : ops) d.add_def(op);
  return serializeDeterministic(d);
}

std::vector<std::string> Definition::Digests() const {
  std::vector<std::string> out;
  out.reserve(ops.size());
  for (const auto& op : ops) out.push_back(oci::Sha256Digest(op));
  return out;
}

// ---------------------------------------------------------------- words

Result<std::vector<std::string>> SplitShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  size_t i = 0, n = line.size();
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < n) {
    char c = line[i];
    if (isBlank(c)) {
      if (inWord) {
        words.push_back(std::move(word));
        word.clear();
        inWord = false;
      }
      ++i;
      continue;
    }
    if (c == '#' && !inWord) {
      while (i < n && line[i] != '\n') ++i;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (i + 1 >= n) return errors::New("EOF found after escape character");
      word += line[i + 1];
      i += 2;
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return errors::New("EOF found when expecting closing quote");
      word.append(line, i + 1, end - i - 1);
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        if (line[i] == '\\') {
          if (i + 1 >= n) break;
          word += line[i + 1];
          i += 2;
          continue;
        }
        word += line[i++];
      }
      if (!closed) return errors::New("EOF found when expecting closing quote");
    } else {
      word += c;
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace buildkit
