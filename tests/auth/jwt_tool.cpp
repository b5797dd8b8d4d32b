// A command-line face of the token codec for the cross-check against an independent HS256
// implementation (jwt_crosscheck.py):
//   jwt_tool issue-access  <secret hex> <now>           a token for a fixed user and bindings
//   jwt_tool issue-refresh <secret hex> <now> <user id>
//   jwt_tool verify-access|verify-refresh <secret hex> <now> <token>
// Verification prints "OK <claims as JSON>" or "ERR <error text>".
#include "auth/jwt.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>

using namespace vellomar::auth;

namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

int print(const AuthResult<std::string>& token) {
    if (!token) {
        std::cout << "ERR " << token.error() << "\n";
        return 1;
    }
    std::cout << *token << "\n";
    return 0;
}

int print(const AuthResult<Claims>& claims) {
    if (!claims) {
        std::cout << "ERR " << claims.error() << "\n";
        return 0;
    }
    nlohmann::json j = {{"sub", claims->sub},
                        {"email", claims->email},
                        {"role", claims->role},
                        {"bound_agents", claims->bound_agents},
                        {"access_levels", claims->access_levels},
                        {"exp", claims->exp},
                        {"iat", claims->iat},
                        {"token_type", claims->token_type}};
    std::cout << "OK " << j.dump() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: jwt_tool <command> <secret hex> <now> [arg]\n";
        return 2;
    }
    std::string command = argv[1];
    auto config = JwtConfig::from_secret(from_hex(argv[2]));
    if (!config) {
        std::cerr << config.error() << "\n";
        return 2;
    }
    std::int64_t now = std::stoll(argv[3]);
    std::string arg = argc > 4 ? argv[4] : "";
    if (command == "issue-access") {
        User user{"6f1c2f5e-0d7a-4b8e-9a51-3c2d1e0f9a88", "zoë@example.com", "Zoë", UserRole::Employee,
                  UserStatus::Active, "t", "t", {}};
        std::vector<UserAgentBinding> bindings = {{user.id, "nova", AccessLevel::Operator, "t"},
                                                  {user.id, "星辰", AccessLevel::Viewer, "t"}};
        return print(config->issue_access_token_at(user, bindings, now));
    }
    if (command == "issue-refresh") return print(config->issue_refresh_token_at(arg, now));
    if (command == "verify-access") return print(config->verify_access_token_at(arg, now));
    if (command == "verify-refresh") return print(config->verify_refresh_token_at(arg, now));
    std::cerr << "unknown command " << command << "\n";
    return 2;
}
