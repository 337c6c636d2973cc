#pragma once
#include "commands/dispatcher.h"

namespace vrel {

// Each command group adds its commands to the table; a group whose subsystem is not built yet
// adds nothing, so its names answer "Command {} not found".
void register_outbox_commands(CommandTable& t);   // sending through the outbox, drafts
void register_inline_commands(CommandTable& t);   // undo_op, open_url, wake_sync, set_active
void register_account_commands(CommandTable& t);  // get_accounts, provider_info, auth_problems, ...
void register_store_commands(CommandTable& t);    // message lists, counts, folders, suggest_contacts
void register_sync_commands(CommandTable& t);     // queued moves and deletions, server search, older mail, refresh
void register_setup_commands(CommandTable& t);    // add_account, change_servers, change_password, remove_account, ...
void register_update_commands(CommandTable& t);   // check_update, install_update, can_self_update
void register_reading_commands(CommandTable& t);  // open_message, open_attachment, save_attachment, pick_files, files_info
void register_desktop_commands(CommandTable& t);  // starting at login, unread badge, printing

}  // namespace vrel
