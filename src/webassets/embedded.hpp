#pragma once
// The table built from web/ and compiled into the desktop executable. Defined
// in the generated source of the deskwright_webassets library.
#include "webassets/assets.hpp"

namespace webassets {

const Table& embedded_table();

}  // namespace webassets
