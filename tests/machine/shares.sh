# shellcheck shell=bash
# Sourced by the jobs that need network file systems: the guest exports a
# tmpfs to itself over NFSv3, NFSv4.2 (the kernel's nfsd) and SMB 3.1.1
# (samba), and mounts each export twice, so that the two mounts of one
# protocol act as two client machines: `nosharecache` gives each NFS mount
# its own caches, `nosharesock` each SMB mount its own connection.
#
# After start_shares:
#   SHARE_EXPORT        the exported tmpfs, as the server sees it
#   SHARES              the protocols: nfs3 nfs4 smb3
#   /mnt/PROTOCOL-a, /mnt/PROTOCOL-b
#                       the two mounts of the export for each protocol; a
#                       file DIR/NAME under a mount is $SHARE_EXPORT/DIR/NAME
#                       on the server

SHARE_EXPORT=/srv/share
SHARES=(nfs3 nfs4 smb3)
SHARE_SMB_PASSWORD=machine

# The other machine: a network namespace and a host name of its own, joined
# to this one by a virtual link. An NFSv4 server knows a client by its host
# name and network: the two NFSv4.2 mounts of this host are one client to
# it, with one set of opens and delegations, as one machine that mounts an
# export twice is. The pair "nfs4-hosts" (not in SHARES; mounted by the jobs
# that ask for it) has its mount b made from the other machine instead, a
# client of its own, as a second machine's would be.
OTHER_MACHINE_ADDRESS=10.9.9.2
SERVER_ADDRESS=10.9.9.1
start_other_machine() {
    modprobe veth
    unshare --net --uts sh -c 'hostname other-machine && exec sleep infinity' &
    OTHER_MACHINE=$!
    for _ in $(seq 100); do
        [ "$(readlink "/proc/$OTHER_MACHINE/ns/uts")" = "$(readlink /proc/self/ns/uts)" ] || break
        sleep 0.05
    done
    ip link add to-other type veth peer name to-server netns "$OTHER_MACHINE"
    ip addr add "$SERVER_ADDRESS/24" dev to-other
    ip link set to-other up
    nsenter -t "$OTHER_MACHINE" --net sh -c \
        "ip link set lo up && ip addr add $OTHER_MACHINE_ADDRESS/24 dev to-server && ip link set to-server up"
}

# share_mount PROTOCOL MOUNTPOINT [OPTION,...]: one client mount of the
# export, with the client's options given added (e.g. noac).
share_mount() {
    local protocol=$1 mountpoint=$2 extra=${3:+,$3}
    mkdir -p "$mountpoint"
    case $protocol:$mountpoint in
    nfs3:*) mount -t nfs -o "vers=3,nosharecache$extra" 127.0.0.1:"$SHARE_EXPORT" "$mountpoint" ;;
    nfs4-hosts:*-b) nsenter -t "$OTHER_MACHINE" --net --uts \
        mount -t nfs -o "vers=4.2,nosharecache$extra" "$SERVER_ADDRESS":/ "$mountpoint" ;;
    nfs4*:*) mount -t nfs -o "vers=4.2,nosharecache$extra" 127.0.0.1:/ "$mountpoint" ;;
    # mfsymlinks: symbolic links as Windows clients keep them, since samba
    # offers SMB3 no POSIX extensions; noperm: the server decides who may
    # write, as it does for a Windows client.
    smb3:*) mount -t cifs -o "vers=3.1.1,nosharesock,username=root,password=$SHARE_SMB_PASSWORD,mfsymlinks,noperm$extra" \
        //127.0.0.1/share "$mountpoint" ;;
    esac
}

start_nfs_server() {
    modprobe nfsd
    mount -t nfsd nfsd /proc/fs/nfsd
    mkdir -p /run/rpc_pipefs /var/lib/nfs/rpc_pipefs
    rpcbind -w
    rpc.statd --no-notify
    # fsid=0: the NFSv4 root; NFSv3 mounts it by its path.
    local options=rw,no_root_squash,no_subtree_check,insecure,fsid=0
    echo "$SHARE_EXPORT 127.0.0.1($options) $OTHER_MACHINE_ADDRESS($options)" >/etc/exports
    exportfs -ra
    rpc.mountd
    # Short grace: new NFSv4 opens and NLM locks wait it out after a start.
    rpc.nfsd --grace-time 10 --lease-time 10 4
}

start_smb_server() {
    mkdir -p /run/samba /var/lib/samba/private /var/cache/samba /var/log/samba
    cat >/run/samba/smb.conf <<CONF
[global]
    server role = standalone server
    server min protocol = SMB3_11
    disable netbios = yes
    smb ports = 445
    load printers = no
    printing = bsd
    printcap name = /dev/null
    disable spoolss = yes
    log file = /var/log/samba/log.%m
    log level = 1
[share]
    path = $SHARE_EXPORT
    read only = no
    create mask = 0777
    directory mask = 0777
CONF
    # Quiet unless it fails: a fresh password database is announced.
    printf '%s\n%s\n' "$SHARE_SMB_PASSWORD" "$SHARE_SMB_PASSWORD" |
        smbpasswd -c /run/samba/smb.conf -s -a root >/run/samba/smbpasswd.log 2>&1 ||
        { cat /run/samba/smbpasswd.log; return 1; }
    smbd -D -s /run/samba/smb.conf
}

start_shares() {
    local protocol
    mkdir -p "$SHARE_EXPORT"
    mount -t tmpfs -o size=1g,mode=1777 share "$SHARE_EXPORT"
    start_other_machine
    start_nfs_server
    start_smb_server
    # smbd takes a moment to listen on port 445 (01BD).
    for _ in $(seq 150); do
        grep -q ':01BD .* 0A ' /proc/net/tcp /proc/net/tcp6 && break
        sleep 0.2
    done
    for protocol in "${SHARES[@]}"; do
        share_mount "$protocol" "/mnt/$protocol-a"
        share_mount "$protocol" "/mnt/$protocol-b"
    done
}
