#include "service/apis/conditions.h"

const fields::Struct& fields::Describe<apis::Condition>::Table() {
  using C = apis::Condition;
  static const Struct t("Condition", "struct",
                        {Field<&C::Type>("type"), Field<&C::Status>("status"), Field<&C::Severity>("severity").OmitEmpty(),
                         Field<&C::LastTransitionTime>("lastTransitionTime"), Field<&C::Reason>("reason").OmitEmpty(),
                         Field<&C::Message>("message").OmitEmpty()});
  return t;
}
