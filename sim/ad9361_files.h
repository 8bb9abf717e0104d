// The AD9361 driver's attribute files and their values after power-up, as
// the kernel shows them on a board. The emulator serves them; the tests
// write them as a sysfs tree for libiio's local backend and the real iiod,
// which lets the two be compared on the same data.
#ifndef AD9361_FILES_H
#define AD9361_FILES_H

namespace ad9361 {

struct driver_file {
    const char *name;
    const char *value;   // without the line end the kernel adds
};

// ad9361-phy, in the order the tests' tree creates them (libiio takes the
// phy's channels in directory order).
inline constexpr driver_file phy_files[] = {
    {"in_voltage0_rf_port_select", "A_BALANCED"},
    {"in_voltage1_rf_port_select", "A_BALANCED"},
    {"in_voltage_rf_port_select_available",
     "A_BALANCED B_BALANCED C_BALANCED A_N A_P B_N B_P C_N C_P TX_MONITOR1 TX_MONITOR2 TX_MONITOR1_2"},
    {"out_voltage0_rf_port_select", "A"},
    {"out_voltage1_rf_port_select", "A"},
    {"out_voltage_rf_port_select_available", "A B"},
    {"in_voltage_rf_bandwidth", "18000000"},
    {"out_voltage_rf_bandwidth", "18000000"},
    {"in_voltage_sampling_frequency", "30719999"},
    {"out_voltage_sampling_frequency", "30719999"},
    {"in_voltage_filter_fir_en", "0"},
    {"out_voltage_filter_fir_en", "0"},
    {"in_out_voltage_filter_fir_en", "0"},
    {"filter_fir_config", "FIR Rx: 0,0 Tx: 0,0"},
    {"in_voltage0_hardwaregain", "71.000000 dB"},
    {"in_voltage1_hardwaregain", "71.000000 dB"},
    {"out_voltage0_hardwaregain", "-10.000000 dB"},
    {"out_voltage1_hardwaregain", "-10.000000 dB"},
    {"in_voltage0_gain_control_mode", "slow_attack"},
    {"in_voltage1_gain_control_mode", "slow_attack"},
    {"in_voltage_gain_control_mode_available", "manual fast_attack slow_attack hybrid"},
    {"out_altvoltage0_RX_LO_frequency", "2400000000"},
    {"out_altvoltage1_TX_LO_frequency", "2450000000"},
    {"rx_path_rates", "BBPLL:983039994 ADC:245759998 R2:122879999 R1:61439999 RF:30719999 RXSAMP:30719999"},
    {"tx_path_rates", "BBPLL:983039994 DAC:122879999 T2:122879999 T1:61439999 TF:30719999 TXSAMP:30719999"},
    {"ensm_mode", "fdd"},
    {"calib_mode", "auto"},
    {"in_temp0_input", "35000"},
    {"in_voltage2_raw", "0"},
    {"out_altvoltage0_RX_LO_external", "0"},
    {"out_altvoltage0_RX_LO_powerdown", "0"},
    {"out_altvoltage0_RX_LO_fastlock_store", "0"},
    {"out_altvoltage0_RX_LO_fastlock_recall", "0"},
    {"out_altvoltage1_TX_LO_external", "0"},
    {"out_altvoltage1_TX_LO_powerdown", "0"},
    {"out_altvoltage1_TX_LO_fastlock_store", "0"},
    {"out_altvoltage1_TX_LO_fastlock_recall", "0"},
};

// The cores' attribute files beside their scan elements and buffer folder;
// the sampling frequency first.
inline constexpr driver_file tx_core_files[] = {
    {"out_voltage_sampling_frequency", "30719999"},
    {"out_altvoltage0_TX1_I_F1_frequency", "9279985"},
    {"out_altvoltage0_TX1_I_F1_raw", "1"},
};

inline constexpr driver_file rx_core_files[] = {
    {"in_voltage_sampling_frequency", "30719999"},
    {"in_voltage0_calibscale", "1.000000"},
};

}  // namespace ad9361

#endif
