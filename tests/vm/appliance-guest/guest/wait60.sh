# A boot with two expected disks missing and the boot's activation waiting
# for them the way it used to (sLumoraActivationWaitSeconds = 60): only to
# measure what the wait costs. Puts the shipped wait back for the next boot.
. /share/lib.sh
boot_checks
sed -i "s/^sLumoraActivationWaitSeconds = .*/sLumoraActivationWaitSeconds = 5/" /etc/pbba/registry.ini
finish
