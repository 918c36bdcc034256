/*
 * Copies topology records into a protobuf batch for sending: one item per record in input order,
 * with the record's interfaces nested inside its item. The records are only read and the batch
 * holds its own copies, so it stays valid after they are gone.
 */
#include <string>

#include "agent/builders/metrics.h"
#include "agent/logger/logger.h"
#include "agent/utils/strings.h"

namespace vestro {

linux::ArchitectureBatch ArchitectureToProtoArchBatch(std::span<const Architecture> records) {
  const Logger log = GetLogger("overview");

  linux::ArchitectureBatch batch;
  // Protobuf lists count in int, hence the cast; reserving up front spares the list regrowing
  // while items are added.
  batch.mutable_items()->Reserve(static_cast<int>(records.size()));
  for (const Architecture& record : records) {
    // Arguments are evaluated before the call, so without this guard FormatList would join both
    // lists of every record even with debug output off.
    if (log.debug_enabled()) {
      log.Debug("Architecture itemId=%s label=%s hwType=%s subsystem=%s parents=%s children=%s",
                record.item_id, record.label, record.hw_type, record.subsystem,
                FormatList(record.parents), FormatList(record.children));
    }
    linux::Architecture* item = batch.add_items();
    item->set_item_id(record.item_id);
    item->set_label(record.label);
    item->set_object_id(record.object_id);
    item->set_hw_type(record.hw_type);
    item->set_subsystem(record.subsystem);
    // hostcfg_id is never sent, whatever the record holds.
    item->mutable_parents()->Assign(record.parents.begin(), record.parents.end());
    item->mutable_children()->Assign(record.children.begin(), record.children.end());
    // An empty string leaves the field unset, unlike label or subsystem, whose setters run on
    // empty text too.
    if (!record.agent_mapping.empty()) item->set_agent_mapping(record.agent_mapping);
    if (!record.wwn.empty()) item->set_wwn(record.wwn);
    item->mutable_wwns()->Assign(record.wwns.begin(), record.wwns.end());
    if (!record.target_wwn.empty()) item->set_target_wwn(record.target_wwn);
    item->mutable_target_wwns()->Assign(record.target_wwns.begin(), record.target_wwns.end());
    item->set_agent_type(record.agent_type);
    for (const ArchItemInterface& in : record.interfaces) {
      linux::ArchItemInterface* out = item->add_interfaces();
      out->set_item_id(in.ItemId);
      out->set_interface_name(in.InterfaceName);
      out->set_interface_item_id(in.InterfaceItemId);  // always present, even when empty
      out->set_mac(in.Mac);
      out->mutable_ips()->Assign(in.IPs.begin(), in.IPs.end());
    }
  }
  return batch;
}

}  // namespace vestro
