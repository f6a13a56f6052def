// The application configuration: package data, the window "main", the access-control tables and the embedded front end.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace lumora {

/// The application context fixed at build time (the shell's Context).
using AppContext = shell::Context;

/// The front-end files built into the program (generated at build time).
shell::AssetTable embedded_asset_table();

/// Assembles the application context around the embedded asset table.
/// Fails only when one of its constant texts does not parse.
/// The content security policy sent with the page: scripts from the program's origin and the
/// hashes of its embedded scripts only.
std::string page_security_policy(const shell::AssetTable& assets);

std::expected<AppContext, std::string> build_app_context(shell::AssetTable assets);

/// The access-control tables of the plugin commands.
shell::AccessControl build_access_control();

/// True when the opener plugin may open `url` ("mailto:*", "tel:*", "http://*", "https://*").
bool opener_url_allowed(const shell::AccessControl& acl, std::string_view url);

}  // namespace lumora
