// App::IdxDbEngineType: the kind of index engine an index server runs. The
// values travel as 32-bit integers in messages (1: the classic engine of the
// index cache; others as the index servers report them).
#pragma once

#include <cstdint>

namespace App {

enum IdxDbEngineType : int32_t {};

}  // namespace App
