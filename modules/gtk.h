/* The GTK module: the GTK and GDK functions this program uses (its dialogs, clipboard, menus,
   progress windows and the print dialog), as a table loaded on first use. Types and constants come
   from GTK's headers; nothing here links against it. */
#pragma once

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include "base/module.h"

#define MQ_GTK_MODULE_VERSION 6

#define MQ_GTK_FUNCTIONS(X) \
  X(gdk_atom_intern) X(gdk_atom_name) X(gdk_device_get_position) X(gdk_display_get_default) \
  X(gdk_display_get_default_seat) X(gdk_event_free) X(gdk_event_new) X(gdk_event_set_device) \
  X(gdk_keymap_get_for_display) X(gdk_keymap_get_modifier_state) \
  X(gdk_seat_get_pointer) X(gdk_window_set_transient_for) \
  X(gtk_app_chooser_dialog_new) X(gtk_app_chooser_get_app_info) X(gtk_box_new) X(gtk_box_pack_end) \
  X(gtk_box_pack_start) X(gtk_button_new_with_label) X(gtk_check_button_new_with_label) \
  X(gtk_clipboard_get) X(gtk_clipboard_request_contents) X(gtk_clipboard_request_targets) \
  X(gtk_clipboard_request_text) X(gtk_clipboard_set_can_store) X(gtk_clipboard_set_with_data) \
  X(gtk_clipboard_store) X(gtk_container_add) X(gtk_container_set_border_width) X(gtk_dialog_add_button) \
  X(gtk_dialog_get_content_area) X(gtk_dialog_response) X(gtk_dialog_run) X(gtk_dialog_set_default_response) \
  X(gtk_disable_setlocale) X(gtk_events_pending) X(gtk_file_chooser_add_filter) X(gtk_file_chooser_dialog_new) \
  X(gtk_file_chooser_get_filename) X(gtk_file_chooser_get_filenames) \
  X(gtk_file_chooser_set_current_folder) X(gtk_file_chooser_set_current_name) \
  X(gtk_file_chooser_set_do_overwrite_confirmation) X(gtk_file_chooser_set_filter) \
  X(gtk_file_chooser_set_local_only) X(gtk_file_chooser_set_select_multiple) \
  X(gtk_file_filter_add_pattern) X(gtk_file_filter_new) X(gtk_file_filter_set_name) \
  X(gtk_image_new_from_icon_name) X(gtk_init_check) X(gtk_label_new) X(gtk_label_set_ellipsize) X(gtk_label_set_markup) \
  X(gtk_label_set_text) X(gtk_main_iteration) X(gtk_menu_item_new_with_label) X(gtk_menu_new) \
  X(gtk_menu_popup_at_rect) X(gtk_menu_shell_append) X(gtk_menu_shell_deactivate) \
  X(gtk_print_job_new) X(gtk_print_job_send) X(gtk_print_job_set_source_file) X(gtk_print_settings_get) \
  X(gtk_enumerate_printers) X(gtk_print_settings_get_number_up) X(gtk_print_settings_get_page_set) \
  X(gtk_print_settings_get_print_pages) X(gtk_print_settings_get_reverse) X(gtk_print_settings_get_scale) \
  X(gtk_print_settings_new) \
  X(gtk_print_settings_set) X(gtk_print_unix_dialog_get_page_setup) X(gtk_print_unix_dialog_get_selected_printer) \
  X(gtk_print_unix_dialog_get_settings) X(gtk_print_unix_dialog_new) X(gtk_print_unix_dialog_set_manual_capabilities) \
  X(gtk_print_unix_dialog_set_settings) X(gtk_printer_accepts_pdf) X(gtk_printer_get_name) X(gtk_printer_is_virtual) \
  X(gtk_message_dialog_format_secondary_text) \
  X(gtk_message_dialog_get_message_area) X(gtk_message_dialog_new) X(gtk_message_dialog_set_image) \
  X(gtk_progress_bar_new) X(gtk_progress_bar_pulse) X(gtk_progress_bar_set_fraction) \
  X(gtk_selection_data_get_data) X(gtk_selection_data_get_length) X(gtk_selection_data_set) \
  X(gtk_selection_data_set_text) X(gtk_separator_menu_item_new) X(gtk_target_list_add) \
  X(gtk_target_list_add_text_targets) X(gtk_target_list_new) X(gtk_target_list_unref) \
  X(gtk_target_table_free) X(gtk_target_table_new_from_list) X(gtk_toggle_button_get_active) \
  X(gtk_widget_destroy) X(gtk_widget_get_display) X(gtk_widget_get_toplevel) X(gtk_widget_get_visible) \
  X(gtk_widget_get_window) X(gtk_widget_grab_focus) \
  X(gtk_widget_realize) X(gtk_widget_show) X(gtk_widget_show_all) X(gtk_window_move) X(gtk_window_new) \
  X(gtk_window_present) X(gtk_window_set_default_size) X(gtk_window_set_keep_above) \
  X(gtk_window_set_position) X(gtk_window_set_title)

extern "C" {
/* Each field is the library function of the same name. */
/* One of them (a message dialog's picture) is deprecated; the program still uses it. */
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
struct mqGtkModule {
  mqModuleHead head;
#define MQ_GTK_FIELD(name) decltype(&::name) name;
  MQ_GTK_FUNCTIONS(MQ_GTK_FIELD)
#undef MQ_GTK_FIELD
  /* Spelt out: its header brings Xlib's macros (Bool, Status), which clash with the program's names.
     The window is an X window id. */
  GdkWindow* (*gdk_x11_window_foreign_new_for_display)(GdkDisplay* display, unsigned long window);
  GType (*gdk_x11_display_get_type)(void);
};
G_GNUC_END_IGNORE_DEPRECATIONS
}

namespace mq {
inline Result<const mqGtkModule*> gtkModule() {
  static const Result<const mqGtkModule*> t = moduleTable<mqGtkModule>("gtk.so", "the GTK module", MQ_GTK_MODULE_VERSION);
  return t;
}
// The table, once gtkModule() has answered with it (haveDisplay() asks first).
inline const mqGtkModule& gtkLib() { return **gtkModule(); }
// GTK's checked casts call into the library; these widgets' types are known here.
template <class T>
T* gtkAs(void* widget) {
  return reinterpret_cast<T*>(widget);
}
}  // namespace mq
