/* Resource and control IDs of the settings dialog, shared by the resource
 * script and the dialog procedure. */
#ifndef OGGVORBIS_FLT_RESOURCE_IDS_H
#define OGGVORBIS_FLT_RESOURCE_IDS_H

/* The dialog template and the logo it shows. */
#define IDD_SETTINGS 102
#define IDB_LOGO 102

/* Class ordinals of a dialog template for the system's own control classes
 * (button, edit and static). */
#define DIALOG_CLASS_BUTTON 0x0080
#define DIALOG_CLASS_EDIT 0x0081
#define DIALOG_CLASS_STATIC 0x0082

/* Controls the dialog procedure never addresses. */
#define IDC_UNADDRESSED -1

/* Abr: nominal bitrate edit and its up-down control. */
#define IDC_NOMINAL_BITRATE 1000
#define IDC_NOMINAL_BITRATE_SPIN 1001
/* Abr: lower bound edit and its up-down control. */
#define IDC_MIN_BITRATE 1002
#define IDC_MIN_BITRATE_SPIN 1003
/* Abr: upper bound edit and its up-down control. */
#define IDC_MAX_BITRATE 1004
#define IDC_MAX_BITRATE_SPIN 1005
/* Abr: check boxes that put the lower and the upper bound in force. */
#define IDC_USE_MIN_BITRATE 1006
#define IDC_USE_MAX_BITRATE 1007
/* Cbr: bitrate edit and its up-down control. Template 102 has neither; the
 * procedure still addresses them, and the messages are lost. */
#define IDC_CONSTANT_BITRATE 1010
#define IDC_CONSTANT_BITRATE_SPIN 1011
/* Vbr: the quality slider and the text under it. */
#define IDC_QUALITY_SLIDER 1012
#define IDC_QUALITY_TEXT 1013
/* Mode radio buttons, in BitrateMode order. Template 102 has no Cbr one. */
#define IDC_MODE_VBR 1014
#define IDC_MODE_ABR 1015
#define IDC_MODE_CBR 1016

#endif
