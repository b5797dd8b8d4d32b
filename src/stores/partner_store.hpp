// partner.db in the home: the installation's partner profile (one row) and the partner's
// customers. Blocking like every store: async callers go through the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {
class SqliteStore;
}

namespace vellomar::stores {

inline constexpr std::string_view PARTNER_DB_FILE = "partner.db";

struct PartnerProfile {
    std::string partner_id;
    std::string company;
    std::string tier;
    std::string certified_at;
    std::string updated_at;  // empty until the first update
};

// Only the fields that are set change.
struct ProfilePatch {
    std::optional<std::string> partner_id, company, tier, certified_at;
};

struct Customer {
    std::int64_t id = 0;
    std::string name;
    std::string email;
    std::string company;
    std::string status;  // one of CUSTOMER_STATUSES
    std::string plan;
    std::string notes;
    std::string created_at;
    std::string updated_at;
};

struct CustomerPatch {
    std::optional<std::string> name, email, company, status, plan, notes;
};

inline constexpr std::string_view CUSTOMER_STATUSES[] = {"active", "trial", "paused", "churned"};
bool is_customer_status(std::string_view status);

struct PartnerStats {
    std::int64_t customers = 0;
    std::map<std::string, std::int64_t> by_status;  // every status, 0 included
    std::string newest_customer_at;                 // empty without customers
};

class PartnerStore {
public:
    // Opens (creating) the file and its tables; "open partner.db: {}" on failure.
    static std::expected<std::shared_ptr<PartnerStore>, std::string> open(const std::filesystem::path& path);
    ~PartnerStore();

    std::expected<PartnerProfile, std::string> profile();
    std::expected<PartnerProfile, std::string> update_profile(const ProfilePatch& patch);

    // Newest first; `status` filters when set.
    std::expected<std::vector<Customer>, std::string> customers(const std::optional<std::string>& status, std::uint64_t limit);
    // `name` must not be empty; an unset status is "active".
    std::expected<Customer, std::string> add_customer(const CustomerPatch& fields);
    // None when there is no such customer.
    std::expected<std::optional<Customer>, std::string> update_customer(std::int64_t id, const CustomerPatch& patch);
    // False when there was no such customer.
    std::expected<bool, std::string> delete_customer(std::int64_t id);
    std::expected<PartnerStats, std::string> stats();

private:
    explicit PartnerStore(std::unique_ptr<core::SqliteStore> store);
    std::unique_ptr<core::SqliteStore> store_;
};

}  // namespace vellomar::stores
