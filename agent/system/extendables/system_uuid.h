// The host uuid a collector was given when it was registered. Every
// collector embeds one; collectors registered before a later change of the
// host uuid keep the value they were given.
#pragma once

#include <string>

namespace vestro {

struct SystemUUID {
  std::string UUID;
};

}  // namespace vestro
