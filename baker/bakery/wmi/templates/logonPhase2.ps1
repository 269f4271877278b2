# Phase 2 of the Windows node preparation, run once after the restart that
# phase 1 requested (RunOnce entry "ContinueSetup").
#
# Installs and registers the node services (cloudbase-init, containerd,
# kubelet, the local image registry, sshd), prepares the system and finally
# generalises it with Sysprep and the phase-2 answer file. Sysprep switches the
# machine off, which tells the image baker that the node is ready.
#
# Progress goes to the console and to %SystemDrive%\logs\first-boot-log-<start>.txt.

$timestamp = Get-Date -Format 'yyyyMMddTHHmmss'
$logFolder = Join-Path $env:SystemDrive 'logs'
if (-not (Test-Path -Path $logFolder)) {
    New-Item -ItemType Directory -Path $logFolder -Force | Out-Null
}
$logFile = Join-Path $logFolder "first-boot-log-$timestamp.txt"

$kubernetesFolder = 'C:\k'
$kubernetesBinFolder = Join-Path $kubernetesFolder 'bin'
$containerdFolder = Join-Path $env:ProgramFiles 'containerd'
$nssm = 'nssm.exe'

$registryFolder = Join-Path $env:SystemDrive 'registry'
$registryStore = Join-Path $env:SystemDrive 'storage\container-registry'
$registryLogFolder = Join-Path $env:SystemDrive 'var\log\registry'
$registryArchive = Join-Path $registryFolder 'registry.tar.gz'

function Write-Log {
    param(
        [string]$Stage,
        [string]$Message
    )
    $line = '{0} - {1}: {2}' -f (Get-Date), $Stage, $Message
    Write-Host $line
    try {
        Add-Content -Path $logFile -Value $line -Encoding Ascii -ErrorAction Stop
    } catch {
        # The console copy is enough when the log file cannot be written.
    }
}

function Update-SessionPath {
    $env:Path = [System.Environment]::GetEnvironmentVariable('Path', 'Machine') + ';' +
        [System.Environment]::GetEnvironmentVariable('Path', 'User')
}

function Set-DwordValue {
    param(
        [string]$Key,
        [string]$Name,
        [int]$Value
    )
    if (-not (Test-Path -Path $Key)) {
        New-Item -Path $Key -Force | Out-Null
    }
    New-ItemProperty -Path $Key -Name $Name -Value $Value -PropertyType DWord -Force | Out-Null
}

function Add-FirewallAndDefenderRules {
    New-NetFirewallRule -DisplayName 'Kubelet API' -Direction Inbound -Protocol TCP -LocalPort 10250 -Action Allow | Out-Null
    New-NetFirewallRule -DisplayName 'Kubelet API' -Direction Outbound -Protocol TCP -LocalPort 10250 -Action Allow | Out-Null
    New-NetFirewallRule -DisplayName 'sshd' -Direction Inbound -Protocol TCP -LocalPort 22 -Action Allow | Out-Null
    New-NetFirewallRule -DisplayName 'Kubernetes NodePort' -Direction Inbound -Protocol TCP -LocalPort '30000-32767' -Action Allow | Out-Null
    New-NetFirewallRule -DisplayName 'Selvo NodePortLocal' -Direction Inbound -Protocol TCP -LocalPort '40000-41000' -Action Allow | Out-Null

    Add-MpPreference -ExclusionProcess (Join-Path $kubernetesBinFolder 'kubelet.exe')
    Add-MpPreference -ExclusionPath $kubernetesFolder
    Add-MpPreference -ExclusionProcess (Join-Path $containerdFolder 'containerd.exe')
    Add-MpPreference -ExclusionProcess (Join-Path $containerdFolder 'ctr.exe')
    Write-Log -Stage 'Firewall' -Message 'Firewall rules and Defender exclusions added'
}

function Install-CloudbaseInit {
    $msi = Join-Path $kubernetesBinFolder 'CloudbaseInitSetup_x64.msi'
    $installLog = Join-Path $logFolder "cloudbase-install-log-$timestamp.log"
    Write-Log -Stage 'CloudbaseInit' -Message "Installing $msi"
    $install = Start-Process -FilePath 'msiexec.exe' -ArgumentList @('/i', "`"$msi`"", '/qn', '/l*v', "`"$installLog`"") -Wait -PassThru
    if ($install.ExitCode -ne 0) {
        Write-Log -Stage 'CloudbaseInit' -Message "msiexec exited with code $($install.ExitCode), see $installLog"
    }

    try {
        $cloudbaseFolder = Join-Path $env:ProgramFiles 'Cloudbase Solutions\Cloudbase-Init'
        $confFolder = Join-Path $cloudbaseFolder 'conf'
        Move-Item -Path 'C:\temp\cloudbase-init.conf' -Destination $confFolder -Force -ErrorAction Stop
        Move-Item -Path 'C:\temp\cloudbase-init-unattend.conf' -Destination $confFolder -Force -ErrorAction Stop
        $setupComplete = Join-Path $cloudbaseFolder 'bin\SetSetupComplete.cmd'
        if (Test-Path -Path $setupComplete) {
            Start-Process -FilePath $setupComplete -Wait -NoNewWindow
        }
        Set-DwordValue -Key 'HKLM:\SOFTWARE\Policies\Microsoft\Windows\OOBE' -Name 'DisablePrivacyExperience' -Value 1
        Write-Log -Stage 'CloudbaseInit' -Message 'Cloudbase-init configured'
    } catch {
        Write-Log -Stage 'CloudbaseInit' -Message "Failed to configure cloudbase-init: $_"
    }
}

function Register-Containerd {
    try {
        Set-DwordValue -Key 'HKLM:\SYSTEM\CurrentControlSet\Services\hns\State' -Name 'EnableCompartmentNamespace' -Value 1
        Update-SessionPath
        & (Join-Path $containerdFolder 'containerd.exe') --register-service
        if ($LASTEXITCODE -ne 0) {
            throw "containerd.exe --register-service exited with code $LASTEXITCODE"
        }
        $service = Get-Service -Name 'containerd' -ErrorAction Stop
        Write-Log -Stage 'Containerd' -Message "containerd service registered, status $($service.Status)"
    } catch {
        Write-Log -Stage 'Containerd' -Message "Failed to register containerd: $_"
        throw
    }
}

function Register-Kubelet {
    $kubeletLogFolder = Join-Path $env:SystemDrive 'var\log\kubelet'
    $powershell = Join-Path $PSHOME 'powershell.exe'
    & $nssm install kubelet $powershell '-ExecutionPolicy' 'Bypass' '-NoProfile' 'C:\k\StartKubelet.ps1'
    & $nssm set kubelet AppStdout (Join-Path $kubeletLogFolder 'kubelet.log')
    & $nssm set kubelet AppStderr (Join-Path $kubeletLogFolder 'kubelet.err.log')
    & $nssm set kubelet AppRotateFiles 1
    & $nssm set kubelet AppRotateOnline 1
    & $nssm set kubelet AppRotateBytes 10485760
    & $nssm set kubelet Start SERVICE_AUTO_START
    & $nssm set kubelet AppRestartDelay 5000
    & $nssm set kubelet DependOnService containerd
    & $nssm start kubelet
    Write-Log -Stage 'Kubelet' -Message 'kubelet service registered'
}

function Initialize-System {
    $sshCapability = Get-WindowsCapability -Online -Name 'OpenSSH.Server*' | Select-Object -First 1
    if ($sshCapability.State -ne 'Installed') {
        Add-WindowsCapability -Online -Name $sshCapability.Name | Out-Null
    }
    try {
        New-ItemProperty -Path 'HKLM:\SOFTWARE\OpenSSH' -Name 'DefaultShell' `
            -Value (Join-Path $PSHOME 'powershell.exe') -PropertyType String -Force -ErrorAction Stop | Out-Null
        $sshFolder = Join-Path $env:ProgramData 'ssh'
        if (-not (Test-Path -Path $sshFolder)) {
            New-Item -ItemType Directory -Path $sshFolder -Force | Out-Null
        }
        Add-Content -Path (Join-Path $sshFolder 'sshd_config') -Value @('PasswordAuthentication no', 'PubkeyAuthentication yes') -ErrorAction Stop
        Set-Service -Name 'sshd' -StartupType Automatic -ErrorAction Stop
        Start-Service -Name 'sshd' -ErrorAction Stop
        Write-Log -Stage 'System' -Message 'sshd configured'
    } catch {
        Write-Log -Stage 'System' -Message "Failed to configure sshd: $_"
    }

    try {
        $updatePolicy = 'HKLM:\SOFTWARE\Policies\Microsoft\Windows\WindowsUpdate'
        if (Test-Path -Path $updatePolicy) {
            Remove-Item -Path $updatePolicy -Recurse -Force -ErrorAction Stop
        }
        New-Item -Path $updatePolicy -Force -ErrorAction Stop | Out-Null
        New-Item -Path "$updatePolicy\AU" -Force -ErrorAction Stop | Out-Null
        New-ItemProperty -Path "$updatePolicy\AU" -Name 'NoAutoUpdate' -Value 1 -PropertyType DWord -Force -ErrorAction Stop | Out-Null
        New-ItemProperty -Path "$updatePolicy\AU" -Name 'AUOptions' -Value 2 -PropertyType DWord -Force -ErrorAction Stop | Out-Null
        Write-Log -Stage 'System' -Message 'Automatic Windows updates disabled'
    } catch {
        Write-Log -Stage 'System' -Message "Failed to set the Windows Update policy: $_"
        exit 1
    }

    try {
        $deadline = (Get-Date).AddMinutes(5)
        while ((Get-Service -Name 'WinDefend' -ErrorAction Stop).Status -ne 'Running') {
            if ((Get-Date) -gt $deadline) {
                throw 'the Defender service did not start within 5 minutes'
            }
            Start-Sleep -Seconds 10
        }
        Update-MpSignature -ErrorAction Stop
        Write-Log -Stage 'System' -Message 'Defender signatures updated'
    } catch {
        Write-Log -Stage 'System' -Message "Failed to update Defender: $_"
    }

    try {
        # Works around a Windows Server 2022 update that breaks container networking.
        Set-DwordValue -Key 'HKLM:\SYSTEM\CurrentControlSet\Policies\Microsoft\FeatureManagement\Overrides' -Name '1114842764' -Value 0
    } catch {
        Write-Log -Stage 'System' -Message "Failed to set the feature override: $_"
    }

    netsh.exe int ipv4 set dynamicport tcp start=34000 num=31536
    Write-Log -Stage 'System' -Message 'Dynamic TCP port range set to 34000-65535'
}

function Register-Registry {
    $configFile = Join-Path $registryFolder 'config.yaml'
    & $nssm install registry (Join-Path $registryFolder 'registry.exe') 'serve' $configFile
    & $nssm set registry AppStdout (Join-Path $registryLogFolder 'registry.log')
    & $nssm set registry AppStderr (Join-Path $registryLogFolder 'registry.err.log')
    & $nssm set registry AppRotateFiles 1
    & $nssm set registry AppRotateOnline 1
    & $nssm set registry AppRotateBytes 10485760
    & $nssm set registry Start SERVICE_AUTO_START

    if (-not (Test-Path -Path $registryStore)) {
        New-Item -ItemType Directory -Path $registryStore -Force | Out-Null
    }
    tar.exe -xzf $registryArchive -C $registryStore
    if ($LASTEXITCODE -ne 0) {
        throw "unpacking $registryArchive failed with code $LASTEXITCODE"
    }
    Remove-Item -Path $registryArchive -Force
    & $nssm start registry
    Write-Log -Stage 'Registry' -Message 'registry service registered and preloaded'
}

function Invoke-Sysprep {
    $sysprep = Join-Path $env:SystemRoot 'System32\Sysprep\sysprep.exe'
    $answerFile = Join-Path $env:SystemDrive 'UnattendPhase2.xml'
    Write-Log -Stage 'Sysprep' -Message 'Generalizing the system; the machine switches itself off when done'
    & $sysprep /oobe /generalize /mode:vm /shutdown /quiet "/unattend:$answerFile"
}

Write-Log -Stage 'Init' -Message 'Configuring Kubernetes node on first boot...'
$machinePath = [System.Environment]::GetEnvironmentVariable('Path', 'Machine')
[System.Environment]::SetEnvironmentVariable('Path', "$machinePath;$kubernetesBinFolder;$containerdFolder", 'Machine')
Update-SessionPath

try {
    Add-FirewallAndDefenderRules
    Install-CloudbaseInit
    Register-Containerd
    Register-Kubelet
    Initialize-System
    Register-Registry
    Invoke-Sysprep
} catch {
    Write-Log -Stage 'Install' -Message "Failed to prepare the system: $_"
}
Write-Log -Stage 'Complete' -Message 'Node configuration completed successfully'
