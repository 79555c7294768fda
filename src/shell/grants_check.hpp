#pragma once
// The gate every bridge call passes: own commands need no grant, shell operations need one.
#include <string>
#include <string_view>

#include "config/grants.hpp"

namespace pelmo::shell {

// Who is calling: the window's label and whether the page is one of the application's own.
struct CallSite {
    std::string_view window_label;
    bool local_origin;
};

enum class Verdict { own_command, granted, refused };

Verdict check_call(const config::GrantsData& grants, std::string_view name, const CallSite& site);

// "Command {} not allowed by ACL"
std::string not_allowed(std::string_view name);

// '*' matches any run of characters, every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace pelmo::shell
