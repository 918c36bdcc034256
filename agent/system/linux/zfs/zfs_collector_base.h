// What the ZFS pool, volume and disk collectors share: the host seams, the
// host uuid, their logger, the located `zpool` command, the sampling step
// and the lock that makes overlapping passes run one after the other.
//
// In a pass the three read the pool listings and start the sampling runs
// through the pass's shared queries (`PassZpool`), so that each `zpool`
// command line runs once per pass whichever of them asks first; the vdev
// sampling run of the volume and disk collectors is one run.
#pragma once

#include <mutex>
#include <string>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/zfs/zfs.h"

namespace vestro {

class ZFSCollectorBase : public Collector {
 public:
  int step_seconds() const { return step_seconds_; }

 protected:
  // `step_seconds` of 0 or less means the default (`EffectiveZfsStep`).
  // `locate_with` runs `which zpool` in TryInit (null: the host's runner):
  // at registration the three collectors share one run through it.
  ZFSCollectorBase(const HostContext& host, std::string host_uuid, int step_seconds,
                   Logger logger, CommandRunner* locate_with)
      : host_(host),
        uuid_{std::move(host_uuid)},
        logger_(std::move(logger)),
        zpool_(locate_with ? *locate_with : *host.runner, host.use_commands),
        step_seconds_(EffectiveZfsStep(step_seconds)) {}

  // The located command, run through the pass's shared queries.
  ZpoolTool PassZpool(PassContext& pass) const {
    return zpool_.WithRunner(pass.Queries(*host_.runner));
  }

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  ZpoolTool zpool_;
  int step_seconds_;
  std::mutex mu_;  // one pass at a time
};

}  // namespace vestro
