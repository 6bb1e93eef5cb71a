#pragma once
// The class group element of the chain records, under this module's name.

#include "qvrx_rs/records/classgroup.hpp"

namespace ruvo::types::blockchain_format {

using qvrx_rs::ClassgroupElement;

}  // namespace ruvo::types::blockchain_format
