#include "service/apis/conditions.h"

namespace apis {

errors::Error DecodeConditions(simdjson::dom::object status, Conditions& out, std::string_view owner) {
  simdjson::dom::array arr;
  bool found = false;
  std::string field = std::string(owner) + ".status.conditions";
  if (auto err = kube::json::Array(status, "conditions", arr, found, field)) return err;
  if (!found) return {};
  out.reserve(arr.size());
  for (auto e : arr) {
    simdjson::dom::object o;
    if (auto err = kube::json::AsObject(e, o, field)) return err;
    Condition c;
    if (auto err = kube::json::String(o, "type", c.Type, "Condition.type")) return err;
    if (auto err = kube::json::String(o, "status", c.Status, "Condition.status")) return err;
    if (auto err = kube::json::String(o, "severity", c.Severity, "Condition.severity")) return err;
    if (auto err = kube::json::String(o, "lastTransitionTime", c.LastTransitionTime, "Condition.lastTransitionTime")) return err;
    if (auto err = kube::json::String(o, "reason", c.Reason, "Condition.reason")) return err;
    if (auto err = kube::json::String(o, "message", c.Message, "Condition.message")) return err;
    out.push_back(std::move(c));
  }
  return {};
}

}  // namespace apis
