// kestrelix._kernel_misspelt: a unit whose declared import names an attribute its module does not
// have, so the kernel's early check of declared names can be seen failing the import.
#include "core/unit.hpp"

KX_UNIT(U, "_kernel_misspelt");

namespace {
const kx::Global dumps = U.from("json", "dumpz");
}  // namespace

KX_UNIT_EXEC(U, m) { U.doc("A unit that cannot load."); }
