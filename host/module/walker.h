// Reads the gauge records out of module memory into typed views, checking every pointer
// against the module image and every list for its terminator.
#pragma once

#include "gaugebench/machine.h"
#include "gaugebench/records.h"

namespace gaugebench {

inline constexpr uint32_t kMaxGauges = 64;
inline constexpr uint32_t kMaxListEntries = 64;
inline constexpr uint32_t kMaxCalibrationPoints = 64;
inline constexpr uint32_t kMaxIcons = 256;

Result<LinkageView> readLinkage(const Machine& m, uint32_t address);
Result<std::vector<ImportEntryView>> readImportTable(const Machine& m, uint32_t address);
Result<GaugeView> readGauge(const Machine& m, uint32_t address);
Result<ElementView> readElement(const Machine& m, uint32_t address, uint32_t generation);
// The list including its end-of-parent and end-of-list entries.
Result<std::vector<MouseRectView>> readMouseList(const Machine& m, uint32_t address);
Result<ModuleVariableView> readVariable(const Machine& m, uint32_t address);
Result<std::vector<FailureRecordView>> readFailureList(const Machine& m, uint32_t address);

// Marks every record a gauge's walk touched as read by the host.
Result<void> protectGauge(Machine& m, const GaugeView& g);

}  // namespace gaugebench
