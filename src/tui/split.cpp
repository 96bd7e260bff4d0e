// placeholder until the layout code lands
#include "tui/rect.hpp"
