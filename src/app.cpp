#include "app.hpp"

namespace app {

int run() { return 0; }

}  // namespace app
