#include "platform/errors/error.h"

namespace errors {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
const std::shared_ptr<const Detail> kNoDetail;
}  // namespace

Error Error::Make(std::string message, std::vector<Error> causes,
                  std::shared_ptr<const Detail> detail) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), std::move(causes), std::move(detail)});
  return e;
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : kNoCauses; }

Error Error::Unwrap() const {
  if (!impl_ || impl_->causes.empty()) return {};
  return impl_->causes.front();
}

const std::shared_ptr<const Detail>& Error::GetDetail() const {
  return impl_ ? impl_->detail : kNoDetail;
}

Error New(std::string message) { return Error::Make(std::move(message), {}, nullptr); }

Error Wrap(std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::Make(std::move(message), std::move(causes), nullptr);
}

Error WithDetail(std::string message, std::shared_ptr<const Detail> detail, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::Make(std::move(message), std::move(causes), std::move(detail));
}

Error Join(const std::vector<Error>& errs, std::string_view sep) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text.append(sep);
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error::Make(std::move(text), std::move(kept), nullptr);
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  if (err.SameAs(target)) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace errors
