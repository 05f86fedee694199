/* Resource and control IDs of the settings dialog, shared by the resource
 * script and the dialog procedure. */
#ifndef OGGVORBIS_FLT_RESOURCE_IDS_H
#define OGGVORBIS_FLT_RESOURCE_IDS_H

#define IDD_SETTINGS 102
#define IDB_LOGO 102

#endif
