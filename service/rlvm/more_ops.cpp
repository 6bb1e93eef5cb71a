/*
 * Binds each operator's name to its function in one table, through which the operators can be
 * looked up by string.
 */
#include "rlvm/more_ops.hpp"

namespace rlvm::more_ops {

const OperatorGroup& functions() {
  // Built on the first call, which the language makes safe across threads; later calls return a
  // reference to the same object, so callers need no copy.
  static const OperatorGroup group{
      {"op_add", op_add},
      {"op_subtract", op_subtract},
      {"op_multiply", op_multiply},
      {"op_divmod", op_divmod},
      {"op_div", op_div},
      {"op_gr", op_gr},
      {"op_gr_bytes", op_gr_bytes},
      {"op_sha256", op_sha256},
      {"op_substr", op_substr},
      {"op_strlen", op_strlen},
      {"op_concat", op_concat},
      {"op_point_add", op_point_add},
      {"op_pubkey_for_exp", op_pubkey_for_exp},
      {"op_softfork", op_softfork},
      {"op_ash", op_ash},
      {"op_lsh", op_lsh},
      {"op_logand", op_logand},
      {"op_logior", op_logior},
      {"op_logxor", op_logxor},
      {"op_lognot", op_lognot},
      {"op_not", op_not},
      {"op_any", op_any},
      {"op_all", op_all},
  };
  return group;
}

}  // namespace rlvm::more_ops
