// Resource numbers of QUARNEL_IO_Utility: layouts, icon, texts, the system-menu
// command and every control the program addresses by number.
#pragma once

// The low four bits must stay 0, and the value must lie below 0xF000: Windows uses those four bits
// itself in WM_SYSCOMMAND, so a handler masks the command with 0xFFF0 before comparing. Here
// 0x0010 & 0xFFF0 is still 0x0010.
#define IDM_ABOUTBOX                  0x0010
#define IDD_ABOUTBOX                  100
#define IDS_ABOUTBOX                  101
#define IDD_QUARNEL_IO_UTILITY_DIALOG 102
#define IDR_MAINFRAME                 128

// Group "Status"
#define IDC_IGNITION_STATUS      1000
#define IDC_IGNITION_TEXT        1001
#define IDC_BATTERY_STATUS       1002
#define IDC_BATTERY_TEXT         1003
// Group "Input Voltage"
#define IDC_VOLTAGE_GET          1004
#define IDC_VOLTAGE_VALUE        1005
// The group's numbers are not one run: 1004 and 1005 are followed by 1038 to 1040, so a range test
// from the first to the last would also catch controls of other groups.
#define IDC_VOLTAGE_TYPE         1038
#define IDC_VOLTAGE_SELECT       1039
#define IDC_VOLTAGE_SELECT_SET   1040
// Group "Output Power"
#define IDC_BYPASS_SET           1006
// The button's number, 1006, lies below this one and not next to it. Subtracting 1 from the
// button's number gives 1005, which is IDC_VOLTAGE_VALUE.
#define IDC_BYPASS               1017
#define IDC_EXTERNAL_12V         1022
#define IDC_EXTERNAL_12V_SET     1023
// Group "WDT Setting"
#define IDC_WDT_ENABLE           1013
#define IDC_WDT_TIME             1014
#define IDC_WDT_SET              1015
#define IDC_WDT_CLEAR            1016
// Group "WWAN Module"
#define IDC_SIM_SLOT             1018
#define IDC_SIM_SET              1019
#define IDC_SIM_SOURCE           1112
// Group "WLAN (Half Card)"
#define IDC_WLAN                 1020
#define IDC_WLAN_SET             1021
// Group "Wake Up Function"
#define IDC_WAKE_WWAN            1024
#define IDC_WAKE_WWAN_SET        1025
#define IDC_WAKE_RTC             1026
#define IDC_WAKE_HOUR            1027
#define IDC_WAKE_MINUTE          1028
#define IDC_WAKE_RTC_SET         1029
// Group "RS422/RS485"
#define IDC_SERIAL_MODE          1030
#define IDC_SERIAL_MODE_SET      1031
// Group "Power On Delay Time"
#define IDC_POWER_ON_ENABLE      1032
#define IDC_POWER_ON_TIME        1033
#define IDC_POWER_ON_SET         1034
// Group "Power Off Delay Time"
#define IDC_POWER_OFF_ENABLE     1035
#define IDC_POWER_OFF_TIME       1036
#define IDC_POWER_OFF_SET        1037
// Group "CAN Bus Setting"
#define IDC_CAN_RESET            1041
#define IDC_CAN_RESET_SET        1042
#define IDC_CAN_POWER_RESET      1043
#define IDC_CAN_POWER_RESET_SET  1044
#define IDC_CAN_DATA_LINK        1045
#define IDC_CAN_DATA_LINK_GET    1046
// Group "GPIO Setting": output level lists and their buttons, lines 1 to 8
#define IDC_GPO_1                1053
#define IDC_GPO_2                1054
#define IDC_GPO_3                1055
#define IDC_GPO_4                1056
#define IDC_GPO_5                1057
#define IDC_GPO_6                1058
#define IDC_GPO_7                1113
#define IDC_GPO_8                1115
#define IDC_GPO_1_SET            1059
#define IDC_GPO_2_SET            1060
#define IDC_GPO_3_SET            1061
#define IDC_GPO_4_SET            1062
#define IDC_GPO_5_SET            1063
#define IDC_GPO_6_SET            1064
#define IDC_GPO_7_SET            1114
#define IDC_GPO_8_SET            1116
// input level fields and their buttons
#define IDC_GPI_1_TEXT           1065
#define IDC_GPI_2_TEXT           1066
#define IDC_GPI_3_TEXT           1067
#define IDC_GPI_4_TEXT           1068
#define IDC_GPI_5_TEXT           1069
#define IDC_GPI_6_TEXT           1070
#define IDC_GPI_7_TEXT           1121
#define IDC_GPI_8_TEXT           1122
#define IDC_GPI_1_READ           1071
#define IDC_GPI_2_READ           1072
#define IDC_GPI_3_READ           1073
#define IDC_GPI_4_READ           1074
#define IDC_GPI_5_READ           1075
#define IDC_GPI_6_READ           1076
#define IDC_GPI_7_READ           1118
#define IDC_GPI_8_READ           1120
// direction lists and their buttons
#define IDC_GPIO_DIR_1           1077
#define IDC_GPIO_DIR_2           1078
#define IDC_GPIO_DIR_3           1079
#define IDC_GPIO_DIR_4           1080
#define IDC_GPIO_DIR_5           1081
#define IDC_GPIO_DIR_6           1082
#define IDC_GPIO_DIR_7           1117
#define IDC_GPIO_DIR_8           1119
#define IDC_GPIO_DIR_1_SET       1083
#define IDC_GPIO_DIR_2_SET       1084
#define IDC_GPIO_DIR_3_SET       1085
#define IDC_GPIO_DIR_4_SET       1086
#define IDC_GPIO_DIR_5_SET       1087
#define IDC_GPIO_DIR_6_SET       1088
// IDC_GPIO_DIR_1_SET + 6 would be 1089, which is IDC_CN17 in another group.
#define IDC_GPIO_DIR_7_SET       1123
// This is the highest control number in the header, so a new control can take 1125 without
// colliding with one defined here.
#define IDC_GPIO_DIR_8_SET       1124
// Group "Mini-PCIe"
#define IDC_CN17                 1089
#define IDC_CN17_SET             1090
#define IDC_CN25                 1091
#define IDC_CN25_SET             1092
// Group "Interface Power"
#define IDC_USB13                1093
#define IDC_USB13_SET            1094
#define IDC_USB3                 1095
#define IDC_USB3_SET             1096
#define IDC_GPS                  1097
#define IDC_GPS_SET              1098
// Group "MCU GPIO Setting"
#define IDC_MCU_GPO_1            1099
#define IDC_MCU_GPO_1_SET        1100
#define IDC_MCU_GPO_2            1101
#define IDC_MCU_GPO_2_SET        1102
#define IDC_MCU_GPI_1_TEXT       1103
#define IDC_MCU_GPI_1_READ       1104
#define IDC_MCU_GPI_2_TEXT       1105
#define IDC_MCU_GPI_2_READ       1106
#define IDC_PANIC_TEXT           1107
#define IDC_PANIC_READ           1108
#define IDC_PANIC_CLEAR          1109

#ifndef IDC_STATIC
// Static texts and frames that the program does not address can share this number, so it cannot
// pick out one control. The guard keeps a definition from an earlier header, and the parentheses
// hold the minus sign to the 1 inside larger expressions.
#define IDC_STATIC               (-1)
#endif
