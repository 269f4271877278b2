# Phase 1 of the Windows node preparation, run by the first automatic logon of
# the build-time boot (FirstLogonCommands of the phase-1 answer file).
#
# Enables the Windows features that need a restart, registers phase 2 to run
# once after that restart, and restarts the machine. Failures of a single step
# are reported by the cmdlet or DISM and the script carries on, so that the
# restart (and with it phase 2) always happens.

Enable-WindowsOptionalFeature -Online -FeatureName Containers -All -NoRestart
Enable-WindowsOptionalFeature -Online -FeatureName Microsoft-Hyper-V-Management-PowerShell -All -NoRestart

# DISM online servicing; exit code 3010 only means that a restart is pending.
dism.exe /Online /Enable-Feature /FeatureName:Microsoft-Hyper-V /All /NoRestart
dism.exe /Online /Disable-Feature /FeatureName:Microsoft-Hyper-V-Online /NoRestart

New-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce' -Name 'ContinueSetup' `
    -Value 'powershell.exe -ExecutionPolicy Bypass -File c:\k\logonPhase2.ps1' -PropertyType String -Force | Out-Null

Restart-Computer -Force
