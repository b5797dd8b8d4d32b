// Forward declarations of the shared pieces a manager hands to its pipelines, egress gate and
// collector, for headers that only pass them by reference or pointer.
#pragma once

namespace vellomar::redaction {
class RuleEngine;
}
namespace vellomar::redaction::vault {
class VaultStore;
}
namespace vellomar::redaction {
class AuditSink;
}
