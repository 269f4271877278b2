// The OVF descriptor of the packaged machine and the template of its fixed
// release properties. Values are inserted unchanged: whatever needs escaping
// (the licence text, the custom property values) is escaped before it gets here.
#include "baker/ova/ova.h"

namespace ova {

// The extension namespace and disk format are the ones that OVA importers
// (vSphere, Workstation, ovftool, VirtualBox) know: the stream-optimised VMDK
// identifier and the vendor's published OVF extension schema.
const char* const kOVFTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" xmlns:cim="http://schemas.dmtf.org/wbem/wscim/1/common" xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData" xmlns:vssd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:vmw="http://www.vmware.com/schema/ovf">
  <References>
    <File ovf:id="file1" ovf:href="{{.DISK_NAME}}" ovf:size="{{.STREAM_DISK_SIZE}}"/>
  </References>
  <DiskSection>
    <Info>Virtual disk information</Info>
    <Disk ovf:capacity="{{.DISK_SIZE}}" ovf:capacityAllocationUnits="byte" ovf:diskId="vmdisk1" ovf:fileRef="file1" ovf:format="http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized" ovf:populatedSize="{{.POPULATED_DISK_SIZE}}"/>
  </DiskSection>
  <NetworkSection>
    <Info>The list of logical networks</Info>
    <Network ovf:name="nic0">
      <Description>Please select a network</Description>
    </Network>
  </NetworkSection>
  <VirtualSystem ovf:id="{{.ARTIFACT_ID}}">
    <Info>A virtual machine</Info>
    <Name>{{.ARTIFACT_ID}}</Name>
    <AnnotationSection>
      <Info>A human-readable annotation</Info>
      <Annotation>This virtual machine is a node agent of the platform's Kubernetes service, which manages its lifecycle.</Annotation>
    </AnnotationSection>
    <OperatingSystemSection ovf:id="{{.OS_ID}}" ovf:version="{{.OS_VERSION}}" vmw:osType="{{.OS_TYPE}}">
      <Info>The operating system installed</Info>
    </OperatingSystemSection>
    <VirtualHardwareSection>
      <Info>Virtual hardware requirements</Info>
      <System>
        <vssd:ElementName>Virtual Hardware Family</vssd:ElementName>
        <vssd:InstanceID>0</vssd:InstanceID>
        <vssd:VirtualSystemIdentifier>{{.ARTIFACT_ID}}</vssd:VirtualSystemIdentifier>
        <vssd:VirtualSystemType>vmx-{{.VMX_VERSION}}</vssd:VirtualSystemType>
      </System>
      <Item>
        <rasd:AllocationUnits>hertz * 10^6</rasd:AllocationUnits>
        <rasd:Description>Number of Virtual CPUs</rasd:Description>
        <rasd:ElementName>2 virtual CPU(s)</rasd:ElementName>
        <rasd:InstanceID>1</rasd:InstanceID>
        <rasd:ResourceType>3</rasd:ResourceType>
        <rasd:VirtualQuantity>2</rasd:VirtualQuantity>
        <vmw:CoresPerSocket ovf:required="false">2</vmw:CoresPerSocket>
      </Item>
      <Item>
        <rasd:AllocationUnits>byte * 2^20</rasd:AllocationUnits>
        <rasd:Description>Memory Size</rasd:Description>
        <rasd:ElementName>2048MB of memory</rasd:ElementName>
        <rasd:InstanceID>2</rasd:InstanceID>
        <rasd:ResourceType>4</rasd:ResourceType>
        <rasd:VirtualQuantity>2048</rasd:VirtualQuantity>
      </Item>
      <Item>
        <rasd:Address>0</rasd:Address>
        <rasd:Description>SCSI Controller</rasd:Description>
        <rasd:ElementName>SCSI controller 0</rasd:ElementName>
        <rasd:InstanceID>3</rasd:InstanceID>
        <rasd:ResourceSubType>VirtualSCSI</rasd:ResourceSubType>
        <rasd:ResourceType>6</rasd:ResourceType>
        <vmw:Config ovf:required="false" vmw:key="slotInfo.pciSlotNumber" vmw:value="160"/>
      </Item>
      <Item>
        <rasd:Address>1</rasd:Address>
        <rasd:Description>IDE Controller</rasd:Description>
        <rasd:ElementName>IDE 1</rasd:ElementName>
        <rasd:InstanceID>4</rasd:InstanceID>
        <rasd:ResourceType>5</rasd:ResourceType>
      </Item>
      <Item>
        <rasd:Address>0</rasd:Address>
        <rasd:Description>IDE Controller</rasd:Description>
        <rasd:ElementName>IDE 0</rasd:ElementName>
        <rasd:InstanceID>5</rasd:InstanceID>
        <rasd:ResourceType>5</rasd:ResourceType>
      </Item>
      <Item ovf:required="false">
        <rasd:AutomaticAllocation>false</rasd:AutomaticAllocation>
        <rasd:ElementName>Video card</rasd:ElementName>
        <rasd:InstanceID>6</rasd:InstanceID>
        <rasd:ResourceType>24</rasd:ResourceType>
        <vmw:Config ovf:required="false" vmw:key="useAutoDetect" vmw:value="false"/>
        <vmw:Config ovf:required="false" vmw:key="videoRamSizeInKB" vmw:value="4096"/>
        <vmw:Config ovf:required="false" vmw:key="enable3DSupport" vmw:value="false"/>
        <vmw:Config ovf:required="false" vmw:key="use3dRenderer" vmw:value="automatic"/>
        <vmw:Config ovf:required="false" vmw:key="graphicsMemorySizeInKB" vmw:value="262144"/>
      </Item>
      <Item ovf:required="false">
        <rasd:AutomaticAllocation>false</rasd:AutomaticAllocation>
        <rasd:ElementName>VMCI device</rasd:ElementName>
        <rasd:InstanceID>7</rasd:InstanceID>
        <rasd:ResourceSubType>ostrel.vmci</rasd:ResourceSubType>
        <rasd:ResourceType>1</rasd:ResourceType>
        <vmw:Config ovf:required="false" vmw:key="slotInfo.pciSlotNumber" vmw:value="32"/>
        <vmw:Config ovf:required="false" vmw:key="allowUnrestrictedCommunication" vmw:value="false"/>
      </Item>
      <Item>
        <rasd:AddressOnParent>0</rasd:AddressOnParent>
        <rasd:ElementName>Hard disk 1</rasd:ElementName>
        <rasd:HostResource>ovf:/disk/vmdisk1</rasd:HostResource>
        <rasd:InstanceID>8</rasd:InstanceID>
        <rasd:Parent>3</rasd:Parent>
        <rasd:ResourceType>17</rasd:ResourceType>
        <vmw:Config ovf:required="false" vmw:key="backing.writeThrough" vmw:value="false"/>
      </Item>
      <Item>
        <rasd:AddressOnParent>7</rasd:AddressOnParent>
        <rasd:AutomaticAllocation>true</rasd:AutomaticAllocation>
        <rasd:Connection>nic0</rasd:Connection>
        <rasd:Description>VmxNet3 ethernet adapter</rasd:Description>
        <rasd:ElementName>Network adapter 1</rasd:ElementName>
        <rasd:InstanceID>9</rasd:InstanceID>
        <rasd:ResourceSubType>VmxNet3</rasd:ResourceSubType>
        <rasd:ResourceType>10</rasd:ResourceType>
        <vmw:Config ovf:required="false" vmw:key="slotInfo.pciSlotNumber" vmw:value="192"/>
        <vmw:Config ovf:required="false" vmw:key="wakeOnLanEnabled" vmw:value="{{.WAKEONLANENABLED}}"/>
        <vmw:Config ovf:required="false" vmw:key="connectable.allowGuestControl" vmw:value="true"/>
      </Item>
      <Item ovf:required="false">
        <rasd:AddressOnParent>0</rasd:AddressOnParent>
        <rasd:AutomaticAllocation>false</rasd:AutomaticAllocation>
        <rasd:ElementName>CD/DVD drive 1</rasd:ElementName>
        <rasd:InstanceID>10</rasd:InstanceID>
        <rasd:Parent>5</rasd:Parent>
        <rasd:ResourceSubType>ostrel.cdrom.remotepassthrough</rasd:ResourceSubType>
        <rasd:ResourceType>15</rasd:ResourceType>
        <vmw:Config ovf:required="false" vmw:key="backing.exclusive" vmw:value="false"/>
        <vmw:Config ovf:required="false" vmw:key="connectable.allowGuestControl" vmw:value="false"/>
      </Item>
      <vmw:Config ovf:required="false" vmw:key="cpuHotAddEnabled" vmw:value="true"/>
      <vmw:Config ovf:required="false" vmw:key="cpuHotRemoveEnabled" vmw:value="false"/>
      <vmw:Config ovf:required="false" vmw:key="memoryHotAddEnabled" vmw:value="true"/>
      <vmw:Config ovf:required="false" vmw:key="firmware" vmw:value="{{.FIRMWARE}}"/>
      <vmw:Config ovf:required="false" vmw:key="tools.syncTimeWithHost" vmw:value="false"/>
      <vmw:Config ovf:required="false" vmw:key="tools.afterPowerOn" vmw:value="true"/>
      <vmw:Config ovf:required="false" vmw:key="tools.afterResume" vmw:value="true"/>
      <vmw:Config ovf:required="false" vmw:key="tools.beforeGuestShutdown" vmw:value="true"/>
      <vmw:Config ovf:required="false" vmw:key="tools.beforeGuestStandby" vmw:value="true"/>
      <vmw:Config ovf:required="false" vmw:key="powerOpInfo.powerOffType" vmw:value="soft"/>
      <vmw:Config ovf:required="false" vmw:key="powerOpInfo.resetType" vmw:value="soft"/>
      <vmw:Config ovf:required="false" vmw:key="powerOpInfo.suspendType" vmw:value="hard"/>
      <vmw:Config ovf:required="false" vmw:key="nestedHVEnabled" vmw:value="{{.NESTEDHV}}"/>
      <vmw:Config ovf:required="false" vmw:key="virtualICH7MPresent" vmw:value="false"/>
      <vmw:Config ovf:required="false" vmw:key="virtualSMCPresent" vmw:value="false"/>
      <vmw:Config ovf:required="false" vmw:key="flags.vvtdEnabled" vmw:value="false"/>
      <vmw:Config ovf:required="false" vmw:key="flags.vbsEnabled" vmw:value="false"/>
      <vmw:Config ovf:required="false" vmw:key="bootOptions.efiSecureBootEnabled" vmw:value="false"/>
      <vmw:Config ovf:required="false" vmw:key="powerOpInfo.standbyAction" vmw:value="checkpoint"/>
      <vmw:ExtraConfig ovf:required="false" vmw:key="guestinfo.vmservice.defer-cloud-init" vmw:value="ready"/>
    </VirtualHardwareSection>
    <EulaSection>
      <Info>An end-user license agreement</Info>
      <License>{{.EULA}}</License>
    </EulaSection>
    <ProductSection>
      <Info>Information about the installed software</Info>
      <Product>Kubernetes Release Node Image</Product>
      <Vendor>rudedoziro-devedoz</Vendor>
      <Version>{{.TYPED_VERSION}}</Version>
      <FullVersion>{{.TYPED_VERSION}}</FullVersion>
      <VendorUrl>https://kubernetes.io/</VendorUrl>
      <Category>Cluster API Provider (CAPI)</Category>
            <Property ovf:userConfigurable="false" ovf:value="{{.BUILD_TIMESTAMP}}" ovf:type="string" ovf:key="BUILD_TIMESTAMP"/>
            <Property ovf:userConfigurable="false" ovf:value="{{.BUILD_DATE}}" ovf:type="string" ovf:key="BUILD_DATE"/>{{.PROPERTIES}}    </ProductSection>
  </VirtualSystem>
</Envelope>
)";

// Starts with a line feed; every property line ends with one.
const char* const kPropertiesTemplate = R"(
            <Property ovf:userConfigurable="false" ovf:value="{{.DISTRO_TYPE}}" ovf:type="string" ovf:key="ostrel-system.zev.os-type"/>
            <Property ovf:userConfigurable="false" ovf:value="{{.DISTRO_NAME}}" ovf:type="string" ovf:key="ostrel-system.zev.os-name"/>
            <Property ovf:userConfigurable="false" ovf:value="{{.DISTRO_VERSION}}" ovf:type="string" ovf:key="ostrel-system.zev.os-version"/>
            <Property ovf:userConfigurable="false" ovf:value="{{.DISTRO_ARCH}}" ovf:type="string" ovf:key="ostrel-system.zev.os-arch"/>
            <Property ovf:userConfigurable="false" ovf:value="{{.CNI_VERSION}}" ovf:type="string" ovf:key="CNI_VERSION"/>
            <Property ovf:userConfigurable="false" ovf:value="{{.CONTAINERD_VERSION}}" ovf:type="string" ovf:key="CONTAINERD_VERSION"/>
            <Property ovf:userConfigurable="false" ovf:value="{{.KUBERNETES_SEMVER}}" ovf:type="string" ovf:key="KUBERNETES_SEMVER"/>
            <Property ovf:userConfigurable="false" ovf:value="{{.KUBERNETES_SOURCE_TYPE}}" ovf:type="string" ovf:key="KUBERNETES_SOURCE_TYPE"/>
)";

const char* const kEULA =
    "This node image contains Microsoft Windows Server and open-source Kubernetes components. "
    "Use of Windows Server is subject to the license terms under which you obtained the installation media "
    "and product key used to build it. The Kubernetes binaries, containerd and cloudbase-init are provided "
    "under their respective open-source licenses (Apache License 2.0). The image is provided \"as is\", "
    "without warranty of any kind; you are responsible for licensing every instance you run from it.";

}  // namespace ova
