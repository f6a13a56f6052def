// The thumbnail pipeline's managed state: construction.
#include "thumbs/thumbs.hpp"

namespace lumora {

ThumbnailGenCtl new_thumbnail_gen_ctl() { return ThumbnailGenCtl{}; }

std::shared_ptr<UrgentThumbRuntime> new_urgent_thumb_runtime() { return std::make_shared<UrgentThumbRuntime>(); }

}  // namespace lumora
