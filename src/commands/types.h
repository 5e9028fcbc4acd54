#pragma once
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vh {

// Command results keep the key order their records declare.
using Value = nlohmann::ordered_json;
using CommandResult = Result<Value>;

}  // namespace vh
