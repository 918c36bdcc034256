// What the ZFS pool, volume and disk collectors share: the host seams, the
// host uuid, their logger, the located `zpool` command, the sampling step
// and the lock that makes overlapping passes run one after the other.
#pragma once

#include <mutex>
#include <string>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"
#include "agent/system/linux/zfs/zfs.h"

namespace vestro {

class ZfsCollectorBase : public ConfigurationCollector {
 public:
  int step_seconds() const { return step_seconds_; }

 protected:
  // `step_seconds` of 0 or less means `kDefaultZfsStepSeconds`.
  ZfsCollectorBase(const HostContext& host, std::string host_uuid, int step_seconds,
                   Logger logger)
      : host_(host),
        uuid_{std::move(host_uuid)},
        logger_(std::move(logger)),
        zpool_(*host.runner),
        step_seconds_(EffectiveZfsStep(step_seconds)) {}

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  ZpoolTool zpool_;
  int step_seconds_;
  std::mutex mu_;  // one pass at a time
};

}  // namespace vestro
